#pragma once
/* Helpers shared by the whole-process tests of aimcal on the simulated camera. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aimcal_process.h"
#include "json_autoptr.h"
#include "sim_env.h"

/* The records of one call ("DeclareEvent", ...) in the order camsim saw them. */
std::vector<json_t *> records_of(json_t *records, const char *call);
/* Every line of the simulated system log. */
std::vector<std::string> syslog_lines(const sim_env *env);
/* The lines that contain `text`. */
std::vector<std::string> syslog_lines_with(const sim_env *env, const std::string &text);
/* Waits (bounded) until camsim holds `count` records of `call`. */
bool wait_for_records(sim_env *env, const char *call, size_t count, double timeout_s);
/* The request body of a getSupportedVersions call and aimcal's exact answer to it. */
extern const char *const supported_versions_request;
extern const char *const supported_versions_reply;
