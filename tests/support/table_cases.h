#pragma once
/*
 * Tables of cases: GoogleTest's name for a case whose row carries its own `name`, so that a
 * failure names the row.
 *
 *   INSTANTIATE_TEST_SUITE_P(Causes, StartFailure, ::testing::ValuesIn(cases), case_name());
 */
#include <gtest/gtest.h>

#include <string>
#include "table_cases.h"

struct case_name {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return std::string(info.param.name);
    }
};
