#pragma once
/*
 * Requests to the calibration service in this very process, through its dispatcher, and the
 * exact texts it answers with (calibration_api_texts.h).
 */
#include <string>

#include "calibration_api_texts.h"

namespace manual_test {

using calibration_api::empty_reply;
using calibration_api::error_reply;
using calibration_api::parse_reply;
using calibration_api::request;

/* A request through the dispatcher, and its reply. */
std::string api(const std::string &request);
/* api(request(...)). */
std::string call(const std::string &method, const std::string &params = "");

} // namespace manual_test
