/*
 * Faults injected into the simulated services' methods.
 *
 * A target names one method of one service, "service.Method" (for example
 * "event-producer.DeclareEvent"), or one method of one object of a service
 * with several, "service/OBJECT.Method" ("ptz-agent/3.GetCalibrationData");
 * a property read counts as a method named after the property
 * ("lens.OpticsWideHFoV").  Services add their targets when they register
 * their objects; a target may also accept actions of its own beside the
 * generic ones.  A mode is set per target as text:
 *
 *   none                  no fault (removes the entry)
 *   ACTION[,count:N]      ACTION applies to the next N calls (every call
 *                         when count is left out), then the entry goes away
 *
 * Generic actions, carried out by the bus service before the method runs:
 *   error                 answer org.camsim.Error.Injected "injected fault"
 *   service-unknown       answer org.freedesktop.DBus.Error.ServiceUnknown
 *   delay:MS              hold the call MS milliseconds, then run it normally
 *
 * Any other action must be one the target declared; the method itself then
 * receives the fault and decides what it means.  A declaration "NAME" takes
 * no argument, "NAME:N" a whole number (NAME:5) and "NAME:D" any number
 * (NAME:-1.5); the number reaches the method in fault.number.
 *
 * A target registered with fault_registry_add_own_target takes only the
 * actions it lists; "delay:MS" among them keeps its generic form.  Targets
 * that are no D-Bus methods, such as the relay's requests, are made so.
 */
#pragma once

#include <glib.h>
#include <jansson.h>

enum fault_action {
    FAULT_ACTION_ERROR,
    FAULT_ACTION_SERVICE_UNKNOWN,
    FAULT_ACTION_DELAY,
    FAULT_ACTION_CUSTOM,
};

/* One fault as it applies to one call. */
struct fault {
    fault_action action;
    char *name;     /* action word: "error", "delay", or the custom action */
    char *argument; /* text after "ACTION:", or NULL */
    guint delay_ms; /* for FAULT_ACTION_DELAY */
    double number;  /* argument of a custom action declared with ":N" or ":D" */
    char *mode;     /* the mode text as set, for logs and records */
};

void fault_free(fault *fault);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(fault, fault_free)

struct fault_registry;

fault_registry *fault_registry_new(void);
void fault_registry_free(fault_registry *registry);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(fault_registry, fault_registry_free)

/* Makes TARGET known.  CUSTOM_ACTIONS (NULL-terminated, may be NULL) are the
 * action words beside the generic ones that the target's method handles. */
void fault_registry_add_target(fault_registry *registry, const char *target,
                               const char *const *custom_actions);
/* Makes TARGET known with ACTIONS (NULL-terminated) as the only ones it takes. */
void fault_registry_add_own_target(fault_registry *registry, const char *target,
                                   const char *const *actions);

/* Sets the fault of TARGET from MODE; "none" removes it.  Fails with
 * G_DBUS_ERROR_INVALID_ARGS for an unknown target or a malformed mode. */
gboolean fault_registry_set(fault_registry *registry, const char *target, const char *mode,
                            GError **error);

/* Removes every fault. */
void fault_registry_clear(fault_registry *registry);

/* The fault that applies to one call of TARGET now, or NULL; consumes one
 * use of a counted fault. */
fault *fault_registry_take(fault_registry *registry, const char *target);

/* Object of target -> mode (a counted fault shows the uses left). */
json_t *fault_registry_to_json(const fault_registry *registry);

/* Object of target -> array of the actions it takes, as declared ("delay:MS",
 * "value:D"). */
json_t *fault_registry_actions_to_json(const fault_registry *registry);

/* Array of the known targets, sorted. */
json_t *fault_registry_targets_to_json(const fault_registry *registry);
