#define G_LOG_DOMAIN "camsim-json"

#include "variant_json.h"

static json_t *string_keyed_dictionary_to_json(GVariant *value)
{
    json_t *object = json_object();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char *key;
    GVariant *member;
    while (g_variant_iter_next(&iter, "{&s@*}", &key, &member)) {
        json_object_set_new(object, key, variant_to_json(member));
        g_variant_unref(member);
    }
    return object;
}

static json_t *container_to_json(GVariant *value)
{
    json_t *array = json_array();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    GVariant *child;
    while ((child = g_variant_iter_next_value(&iter))) {
        json_array_append_new(array, variant_to_json(child));
        g_variant_unref(child);
    }
    return array;
}

json_t *variant_to_json(GVariant *value)
{
    g_return_val_if_fail(value, NULL);
    switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
        return json_boolean(g_variant_get_boolean(value));
    case G_VARIANT_CLASS_BYTE:
        return json_integer(g_variant_get_byte(value));
    case G_VARIANT_CLASS_INT16:
        return json_integer(g_variant_get_int16(value));
    case G_VARIANT_CLASS_UINT16:
        return json_integer(g_variant_get_uint16(value));
    case G_VARIANT_CLASS_INT32:
        return json_integer(g_variant_get_int32(value));
    case G_VARIANT_CLASS_UINT32:
        return json_integer(g_variant_get_uint32(value));
    case G_VARIANT_CLASS_INT64:
        return json_integer(g_variant_get_int64(value));
    case G_VARIANT_CLASS_UINT64:
        /* Values past INT64_MAX wrap; the "gvariant" text keeps them exact. */
        return json_integer((json_int_t)g_variant_get_uint64(value));
    case G_VARIANT_CLASS_HANDLE:
        return json_integer(g_variant_get_handle(value));
    case G_VARIANT_CLASS_DOUBLE:
        return json_real(g_variant_get_double(value));
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
        return json_string(g_variant_get_string(value, NULL));
    case G_VARIANT_CLASS_VARIANT: {
        g_autoptr(GVariant) inner = g_variant_get_variant(value);
        return variant_to_json(inner);
    }
    case G_VARIANT_CLASS_MAYBE: {
        g_autoptr(GVariant) inner = g_variant_get_maybe(value);
        return inner ? variant_to_json(inner) : json_null();
    }
    case G_VARIANT_CLASS_ARRAY:
        if (g_variant_type_is_subtype_of(g_variant_get_type(value), G_VARIANT_TYPE("a{s*}")))
            return string_keyed_dictionary_to_json(value);
        return container_to_json(value);
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
        return container_to_json(value);
    }
    g_return_val_if_reached(json_null());
}
