/*
 * The test's own user and group databases, through nss_wrapper: the program runs itself again with
 * libnss_wrapper.so preloaded and NSS_WRAPPER_PASSWD / NSS_WRAPPER_GROUP naming files of a fresh
 * folder, which the first run removes once the second has ended.  The first run never returns
 * from nss_users_activate: it ends with the second run's exit status.
 *
 * Users: "admin", "operator" and "viewer", each the one member of the group of its name; "guest",
 * in no group; "anonymous"; "deputy", whose primary group is "operator" but who is in no member
 * list; and the running user with its own primary group.  Everything the program starts inherits
 * the databases.
 *
 * Under AddressSanitizer, ASAN_OPTIONS gains verify_asan_link_order=0 (the preloaded library comes
 * before the sanitizer's runtime).
 */
#pragma once

#define NSS_USER_DEPUTY "deputy"

/* Call first thing in main (or LLVMFuzzerInitialize), with the program's own argument vector. */
void nss_users_activate(char **argv);
