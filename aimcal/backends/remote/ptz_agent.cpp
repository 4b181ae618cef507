/*
 * Turns PTZ operations into blocking D-Bus calls and unpacks the replies into plain structs and
 * arrays. The calls go through a proxy that agent_channel picks from the calling thread's set, so
 * dbus_proxies_init must have succeeded on that thread first. The calibration readers are layered:
 * the list is built from status/type pairs, and each pair from one full record. Arrays and records
 * handed out belong to the caller and are released by the free functions here or by g_free.
 */
#include "backends/remote/ptz_agent.h"

#include <syslog.h>

#include "backends/remote/dbus_proxies.h"
#include "backends/remote/remote_state.h"

#define PTZ_READY_ATTEMPTS 5
// With five attempts, a camera that stays unready holds the calling thread for at least 5 x 500 ms
// = 2.5 s, plus the time of the calls.
#define PTZ_READY_PAUSE_US (500 * G_TIME_SPAN_MILLISECOND)

#define PT_SPACE_ENTRY "(u(dd)(dd))"
#define ZOOM_SPACE_ENTRY "(u(ddd))"
#define RANGE_SPACE_ENTRY "(u(dd))"
// Four pan/tilt lists, one zoom list and three range lists; get_ptz_spaces relies on this order
// when it picks a reader by position.
#define PTZ_SPACES_REPLY                                                                           \
    "(a" PT_SPACE_ENTRY "a" PT_SPACE_ENTRY "a" PT_SPACE_ENTRY "a" PT_SPACE_ENTRY                   \
    "a" ZOOM_SPACE_ENTRY "a" RANGE_SPACE_ENTRY "a" RANGE_SPACE_ENTRY "a" RANGE_SPACE_ENTRY ")"

/* The channel object that a channel index names, or NULL (logged) when there is none. */
static GDBusProxy *agent_channel(gint channel)
{
    // The range test must come before the indexing. Index 0 selects the agent object whose path
    // ends in 1, since dbus_proxies_init numbers these objects from i + 1.
    GDBusProxy *proxy = channel >= 0 && channel < camera_count ? ptz_proxy[channel] : nullptr;
    if (!proxy)
        syslog(LOG_ERR, "ptz_proxy for channel=%d is NULL", channel);
    return proxy;
}

// Polls until the value is non-zero, but a failed read ends the poll at once. A result of 0
// therefore does not mean ready: after five zero reads it is still 0 with *ready at 0.
gint get_ptz_ready(guint *ready)
{
    g_assert(ready);
    GDBusProxy *proxy = agent_channel(0);
    if (!proxy)
        return -1;

    for (gint attempts = 0; attempts < PTZ_READY_ATTEMPTS;) {
        g_autoptr(GError) error = nullptr;
        // This proxy is bound to the agent's own interface, so the method name carries the
        // Properties interface in front; GDBusProxy then calls that interface instead of its
        // default one.
        g_autoptr(GVariant) reply = remote_dbus_call(
            proxy, "org.freedesktop.DBus.Properties.Get",
            g_variant_new("(ss)", PTZ_AGENT_INTERFACE, "PtzReady"), G_VARIANT_TYPE("(v)"), &error);
        g_autoptr(GVariant)
            value = reply ? remote_dbus_property_value(reply, G_VARIANT_TYPE_UINT32, &error)
                          : nullptr;
        if (!value) {
            syslog(LOG_ERR, "Failed to read PtzReady (%s)", error->message);
            return -1;
        }
        *ready = g_variant_get_uint32(value);
        attempts++;
        // The pause comes before the test, so a camera that is ready at the first read still costs
        // 500 ms.
        g_usleep(PTZ_READY_PAUSE_US);
        if (*ready != 0)
            break;
    }
    return 0;
}

// Lists that were empty are NULL, which g_free accepts, so no count needs checking.
void ptz_spaces_free(ptz_spaces *spaces)
{
    if (!spaces)
        return;
    g_free(spaces->abs_pt_spaces);
    g_free(spaces->abs_z_spaces);
    for (gint i = 0; i < 3; i++) {
        g_free(spaces->pt_spaces[i]);
        g_free(spaces->range_spaces[i]);
    }
    g_free(spaces);
}

// Sets *count even for an empty list, so a NULL result always goes with count 0. The array is the
// caller's to free.
static ptz_space_entry *read_pt_spaces(GVariant *list, guint *count)
{
    *count = static_cast<guint>(g_variant_n_children(list));
    if (*count == 0)
        return nullptr;
    ptz_space_entry *entries = g_new0(ptz_space_entry, *count);
    for (guint i = 0; i < *count; i++) {
        ptz_space_entry *e = &entries[i];
        // The format unpacks numbers straight into the entry, so nothing points back into the list
        // once it is released.
        g_variant_get_child(list, i, PT_SPACE_ENTRY, &e->space_id, &e->first.min, &e->first.max,
                            &e->second.min, &e->second.max);
    }
    return entries;
}

static ptz_zoom_space_entry *read_zoom_spaces(GVariant *list, guint *count)
{
    *count = static_cast<guint>(g_variant_n_children(list));
    if (*count == 0)
        return nullptr;
    ptz_zoom_space_entry *entries = g_new0(ptz_zoom_space_entry, *count);
    for (guint i = 0; i < *count; i++) {
        ptz_zoom_space_entry *e = &entries[i];
        g_variant_get_child(list, i, ZOOM_SPACE_ENTRY, &e->space_id, &e->values[0], &e->values[1],
                            &e->values[2]);
    }
    return entries;
}

static ptz_range_space_entry *read_range_spaces(GVariant *list, guint *count)
{
    *count = static_cast<guint>(g_variant_n_children(list));
    if (*count == 0)
        return nullptr;
    ptz_range_space_entry *entries = g_new0(ptz_range_space_entry, *count);
    for (guint i = 0; i < *count; i++) {
        ptz_range_space_entry *e = &entries[i];
        g_variant_get_child(list, i, RANGE_SPACE_ENTRY, &e->space_id, &e->range.min, &e->range.max);
    }
    return entries;
}

ptz_spaces *get_ptz_spaces(void)
{
    GDBusProxy *proxy = agent_channel(0);
    if (!proxy)
        return nullptr;
    g_autoptr(GError) error = nullptr;
    // Asking for the full reply type is what lets the loop below fetch eight children and unpack
    // them without checking their shapes.
    g_autoptr(GVariant) reply = remote_dbus_call(proxy, "GetPtzSpaces", nullptr,
                                                 G_VARIANT_TYPE(PTZ_SPACES_REPLY), &error);
    if (!reply) {
        syslog(LOG_ERR, "Failed to call %s (%s)", "GetPtzSpaces", error->message);
        return nullptr;
    }

    ptz_spaces *spaces = g_new0(ptz_spaces, 1);
    for (gsize position = 0; position < 8; position++) {
        g_autoptr(GVariant) list = g_variant_get_child_value(reply, position);
        if (position == 0) {
            spaces->abs_pt_spaces = read_pt_spaces(list, &spaces->abs_pt_spaces_count);
            if (spaces->abs_pt_spaces_count == 0)
                syslog(LOG_ERR, "abs_pt_spaces: has no spaces");
        } else if (position < 4) {
            // Positions 1 to 3 land in slots 0 to 2.
            spaces->pt_spaces[position - 1] = read_pt_spaces(
                list, &spaces->pt_spaces_count[position - 1]);
        } else if (position == 4) {
            spaces->abs_z_spaces = read_zoom_spaces(list, &spaces->abs_z_spaces_count);
            if (spaces->abs_z_spaces_count == 0)
                syslog(LOG_ERR, "abs_z_spaces: has no spaces");
        } else {
            // Positions 5 to 7 land in slots 0 to 2; position 6, for example, fills
            // range_spaces[1].
            spaces->range_spaces[position - 5] = read_range_spaces(
                list, &spaces->range_spaces_count[position - 5]);
        }
    }
    return spaces;
}

gint ptz_absolute_move(gdouble pan, gdouble tilt)
{
    GDBusProxy *proxy = agent_channel(0);
    if (!proxy)
        return -1;
    /* Only the pan/tilt target carries the caller's values; the other groups never change. */
    GVariant *target = g_variant_new("((u(bd)(bd))(udd)(u(bd))(ud))", 2u, TRUE, pan, TRUE, tilt, 1u,
                                     1.0, 1.0, 1u, TRUE, 0.0, 0u, 1.0);
    g_autoptr(GError) error = nullptr;
    // No reply type is demanded and the content is ignored: 0 means the call was answered, not
    // that the camera has reached the target.
    g_autoptr(GVariant) reply = remote_dbus_call(proxy, "AbsoluteMove", target, nullptr, &error);
    if (!reply) {
        syslog(LOG_ERR, "Failed to call %s (%s)", "AbsoluteMove", error->message);
        return -1;
    }
    return 0;
}

gint set_calibration_data(guint channel, guint status, guint type, gdouble pan, gdouble tilt)
{
    // The unsigned index is narrowed only below G_MAXINT; larger values such as 0xFFFFFFFF become
    // -1, which agent_channel rejects and logs.
    GDBusProxy *proxy = agent_channel(channel < G_MAXINT ? static_cast<gint>(channel) : -1);
    if (!proxy)
        return -1;
    g_autoptr(GError) error = nullptr;
    // The wire order is pan, tilt, status, type, unlike this function's parameters, so keep the
    // two apart when editing.
    g_autoptr(GVariant) reply = remote_dbus_call(proxy, "SetCalibrationData",
                                                 g_variant_new("((dduu))", pan, tilt, status, type),
                                                 nullptr, &error);
    if (!reply) {
        syslog(LOG_ERR, "Failed to call %s (%s)", "SetCalibrationData", error->message);
        return -1;
    }
    return 0;
}

// *data is written only after a reply of the right type has arrived; on failure it keeps its
// former content.
gint get_calibration_record(gint channel, calibration_data *data)
{
    g_assert(data);
    GDBusProxy *proxy = agent_channel(channel);
    if (!proxy)
        return -1;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = remote_dbus_call(proxy, "GetCalibrationData", nullptr,
                                                 G_VARIANT_TYPE("((dduu))"), &error);
    if (!reply) {
        syslog(LOG_ERR, "Failed to call %s (%s)", "GetCalibrationData", error->message);
        return -1;
    }
    g_variant_get(reply, "((dduu))", &data->pan, &data->tilt, &data->status, &data->type);
    return 0;
}

guint *get_calibration_data(gint channel)
{
    // Left uninitialised, as it is read only after the record call returned 0.
    calibration_data data;
    if (get_calibration_record(channel, &data) != 0)
        return nullptr;
    guint *pair = g_new(guint, 2);
    pair[0] = data.status;
    pair[1] = data.type;
    return pair;
}

guint **get_all_calibration_data(gint count)
{
    // g_new0 returns NULL for zero elements, so at least one slot is allocated and a count of 0
    // still gives a non-NULL list.
    guint **list = g_new0(guint *, MAX(count, 1));
    for (gint i = 0; i < count; i++)
        list[i] = get_calibration_data(i);
    return list;
}

// COUNT must not exceed the one the list was made with. An entry freed earlier has to be set to
// NULL first, or it would be freed twice here.
void calibration_data_list_free(guint **list, gint count)
{
    if (!list)
        return;
    for (gint i = 0; i < count; i++)
        g_free(list[i]);
    g_free(list);
}
