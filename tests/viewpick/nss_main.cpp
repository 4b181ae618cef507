/* The main of the test programs that look callers up: they run with the test's own users and
 * groups (nss_users.h). */
#include <gtest/gtest.h>

#include "nss_users.h"

int main(int argc, char **argv)
{
    nss_users_activate(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
