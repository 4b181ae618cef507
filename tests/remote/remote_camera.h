#pragma once
/*
 * The simulated camera for the in-process remote tests: brought up once per test program (GIO
 * keeps one system bus connection per process), with this process's system bus pointed at it.
 */
#include <jansson.h>

#include <string>
#include <vector>

#include "sim_env.h"
#include "json_autoptr.h"

/* The camera of this program, up from the first test to the last. */
sim_env *remote_camera(void);

/* Sets a camsim fault, failing the test when camsim refuses it. */
void set_fault(const char *target, const char *mode);
/* Clears every fault and every record, and brings every service back. */
void reset_camera(void);

/* A new array of the records of one service (and call, unless NULL), in the order camsim saw
 * them. */
json_t *records_of(const char *service, const char *call);
/* A record's member as text ("" when missing). */
std::string member(json_t *record, const char *key);
