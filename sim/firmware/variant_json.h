/*
 * GVariant values in the JSON form that the call log shows.
 *
 * Booleans, numbers and strings (also object paths and signatures) become
 * their JSON kind; a variant shows its content; a dictionary with string keys
 * becomes an object with its entries in wire order (a repeated key keeps the
 * last value at the first key's place); other arrays, dictionaries and tuples
 * become arrays.  Types are not kept: the record's "gvariant" text has them.
 */
#pragma once

#include <glib.h>
#include <jansson.h>

json_t *variant_to_json(GVariant *value);
