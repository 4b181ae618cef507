// Gives a test program its own users by writing a passwd and a group file and running the same
// program again on top of them. The marker variable tells the two runs apart: without it
// nss_users_activate writes the files, forks and waits, with it the function checks that the names
// resolve and returns to main. The waiting run does the clean-up, so the files outlast whatever
// the second run does.
#define G_LOG_DOMAIN "nss-users"

#include "nss_users.h"

#include <errno.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "service_process.h"

namespace {

/* Set in the second run: the folder of the databases. */
constexpr const char *marker_variable = "VIEWPICK_TEST_USERS_DIR";

struct account {
    const char *name;
    unsigned id;
    unsigned group_id;
};

// Ids run upwards from here: "admin" is 62001, "deputy" 62006.
constexpr unsigned first_id = 62001;
constexpr unsigned no_group_id = 65534;

const account accounts[] = {
    { "admin", first_id, first_id },
    { "operator", first_id + 1, first_id + 1 },
    { "viewer", first_id + 2, first_id + 2 },
    { "guest", first_id + 3, no_group_id },
    { "anonymous", first_id + 4, no_group_id },
    { NSS_USER_DEPUTY, first_id + 5, first_id + 1 },
};

// The order matters: a group's id is first_id plus its index, and the group ids in accounts count
// on it ("operator" is 62002 in both).
const char *const groups[] = { "admin", "operator", "viewer" };

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "nss_users: %s\n", what);
    exit(1);
}

void write_file(const std::string &path, const std::string &contents)
{
    g_autoptr(GError) error = NULL;
    if (!g_file_set_contents(path.c_str(), contents.c_str(), -1, &error))
        fail(error->message);
}

/* The databases in DIR, with the running user's entries as the system has them. */
void write_databases(const std::string &dir)
{
    // The names are copied at once because getpwuid and getgrgid answer from static storage; an id
    // without an entry gets a made-up name such as "user1000".
    std::string own_user, own_group;
    if (struct passwd *self = getpwuid(getuid()))
        own_user = self->pw_name;
    else
        own_user = "user" + std::to_string(getuid());
    if (struct group *self = getgrgid(getgid()))
        own_group = self->gr_name;
    else
        own_group = "group" + std::to_string(getgid());

    std::string passwd, group;
    for (const account &entry : accounts) {
        // A running user who is called "admin", say, keeps the real ids from the line added below,
        // and the name stands in the file once.
        if (own_user == entry.name)
            continue;
        passwd += std::string(entry.name) + ":x:" + std::to_string(entry.id) + ":" +
                  std::to_string(entry.group_id) + "::/nonexistent:/usr/sbin/nologin\n";
    }
    passwd += own_user + ":x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
              "::" + (g_getenv("HOME") ? g_getenv("HOME") : "/") + ":/bin/sh\n";
    for (unsigned i = 0; i < G_N_ELEMENTS(groups); i++) {
        if (own_group == groups[i])
            continue;
        // The last field is the member list, here the user of the same name:
        // "operator:x:62002:operator".
        group += std::string(groups[i]) + ":x:" + std::to_string(first_id + i) + ":" + groups[i] +
                 "\n";
    }
    group += own_group + ":x:" + std::to_string(getgid()) + ":\n";
    write_file(dir + "/passwd", passwd);
    write_file(dir + "/group", group);
}

void remove_databases(const std::string &dir)
{
    g_remove((dir + "/passwd").c_str());
    g_remove((dir + "/group").c_str());
    g_rmdir(dir.c_str());
}

} // namespace

void nss_users_activate(char **argv)
{
    if (g_getenv(marker_variable)) {
        if (!getpwnam("operator") || !getpwnam(NSS_USER_DEPUTY))
            fail("the test users do not resolve: is libnss_wrapper.so preloaded?");
        return;
    }

    g_autoptr(GError) error = NULL;
    g_autofree char *made = g_dir_make_tmp("viewpick-users-XXXXXX", &error);
    if (!made)
        fail(error->message);
    std::string dir = made;
    write_databases(dir);
    GStrv environment = g_get_environ();
    environment = g_environ_setenv(environment, "NSS_WRAPPER_PASSWD", (dir + "/passwd").c_str(),
                                   TRUE);
    environment = g_environ_setenv(environment, "NSS_WRAPPER_GROUP", (dir + "/group").c_str(),
                                   TRUE);
    environment = g_environ_setenv(environment, marker_variable, dir.c_str(), TRUE);
    g_auto(GStrv) second_run = environ_with_preload(environment, NSS_WRAPPER_LIBRARY);

    // This run leaves through _exit, which does not write out stdio buffers, so pending output has
    // to go now.
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    if (child < 0)
        fail("fork failed");
    if (child == 0) {
        /* The second run goes when the first does (a test runner's timeout ends the first). */
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // /proc/self/exe is the running binary, whatever argv[0] or the current folder say.
        execve("/proc/self/exe", argv, second_run);
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR)
        ;
    remove_databases(dir);
    // Dying of the same signal lets the test runner see a crash as a crash; the default action is
    // restored first so that no handler catches it.
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}
