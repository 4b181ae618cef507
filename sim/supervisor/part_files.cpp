/*
 * Prepares what the camera's programs find in its folder: configurations filled in from templates,
 * the web tree, account files and folders for sockets. Access hangs on one number, the worker
 * group, which callers pass in: zero or more hands a path to that group with a wider mode, and -1
 * keeps it to the user running the program. A step that fails leaves the earlier ones in place.
 * Hashing a password runs an outside tool and iterates the main context meanwhile, so other
 * callbacks can run during that call.
 */
#include "part_files.h"

#include <glib/gstdio.h>

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "part_process.h"

#define WORKER_GROUP "www-data"
/* User and group ids of the view-mode API's accounts, far from those of real users. */
#define FIRST_ACCOUNT_ID 61001
#define NO_GROUP_ID 65534
/* How long openssl may take to hash a password. */
#define TOOL_TIMEOUT_S 10.0

namespace {

// Position matters: part_files_write_users numbers the accounts in this order, so a name put in
// the middle shifts the ids after it, and one put among the first three changes which accounts
// have their own group.
const char *const viewpick_accounts[] = {
    "admin", "operator", "viewer", "guest", "anonymous", NULL
};
/* The first accounts, each with a group of its name. */
const guint viewpick_group_count = 3;

// Returns FALSE so that a caller can fail and return in one statement. The code is passed by
// value, so calls made while the message is built can't change it.
gboolean fail_errno(GError **error, int code, const char *what, const std::string &path)
{
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "%s %s: %s", what, path.c_str(),
                g_strerror(code));
    return FALSE;
}

// Gives PATH to GROUP with GROUP_MODE, or with a negative GROUP leaves its ownership alone and
// applies OWN_MODE. The group changes before the mode, so the wider group rights are not opened to
// the group the path had before. The user id of -1 tells chown to keep the owner.
gboolean set_mode(const std::string &path, int group, mode_t group_mode, mode_t own_mode,
                  GError **error)
{
    if (group >= 0 && chown(path.c_str(), (uid_t)-1, (gid_t)group) != 0)
        return fail_errno(error, errno, "handing to group " WORKER_GROUP, path);
    if (g_chmod(path.c_str(), group >= 0 ? group_mode : own_mode) != 0)
        return fail_errno(error, errno, "changing the mode of", path);
    return TRUE;
}

// A folder that is already there counts as success and keeps its mode, so callers that need a
// certain mode set it afterwards.
gboolean make_dir(const std::string &path, GError **error)
{
    if (g_mkdir_with_parents(path.c_str(), 0755) != 0)
        return fail_errno(error, errno, "making", path);
    return TRUE;
}

/* TEMPLATE (a file of the source tree) with every @NAME@ of VALUES replaced, written to PATH. */
gboolean fill_template(const char *source, const std::string &path,
                       const std::vector<std::pair<const char *, std::string>> &values,
                       GError **error)
{
    std::string template_path = camera_source_file(source);
    g_autofree char *text = NULL;
    if (!g_file_get_contents(template_path.c_str(), &text, NULL, error))
        return FALSE;
    std::string filled = text;
    // The values go in one after the other over the whole text, so a later name's marker inside an
    // earlier value is replaced too. A marker without a value stays in the text.
    for (const auto &value : values) {
        std::string marker = std::string("@") + value.first + "@";
        // The search goes on behind the inserted value; starting at the same place would never end
        // if a value held its own marker.
        for (size_t at = filled.find(marker); at != std::string::npos;
             at = filled.find(marker, at + value.second.size()))
            filled.replace(at, marker.size(), value.second);
    }
    return g_file_set_contents(path.c_str(), filled.c_str(), -1, error);
}

/* One run of a tool; the caller may give up on it, and then the end of the run frees it. */
struct tool_run {
    // Set by on_tool_done and polled by run_tool's wait. Once abandoned is set, the struct belongs
    // to on_tool_done; until then run_tool frees it.
    gboolean done;
    gboolean abandoned;
    char *out;
    GError *error;
};

void tool_run_free(tool_run *run)
{
    g_free(run->out);
    g_clear_error(&run->error);
    g_free(run);
}

// Runs from the main context, either during run_tool's wait or, for an abandoned run, in some
// later iteration of it.
void on_tool_done(GObject *source, GAsyncResult *result, gpointer data)
{
    auto *run = static_cast<tool_run *>(data);
    g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &run->out, NULL,
                                         &run->error);
    run->done = TRUE;
    if (run->abandoned)
        tool_run_free(run);
}

/* Runs ARGV with INPUT on its standard input, within TOOL_TIMEOUT_S; its standard output. */
char *run_tool(const char *const *argv, const char *input, GError **error)
{
    g_autoptr(GSubprocess)
        tool = g_subprocess_newv(argv,
                                 static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                               G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                               G_SUBPROCESS_FLAGS_STDERR_PIPE),
                                 error);
    if (!tool)
        return NULL;
    g_autoptr(GCancellable) cancellable = g_cancellable_new();
    tool_run *run = g_new0(tool_run, 1);
    g_subprocess_communicate_utf8_async(tool, input, cancellable, on_tool_done, run);
    // Monotonic time counts in microseconds, so 10 s adds 10,000,000, and a change of the wall
    // clock doesn't move the deadline.
    gint64 deadline = g_get_monotonic_time() + (gint64)(TOOL_TIMEOUT_S * G_TIME_SPAN_SECOND);
    auto done = [](gpointer data) -> gboolean { return static_cast<tool_run *>(data)->done; };
    if (!main_context_wait_until(deadline, done, run)) {
        // The tool is killed and the communication cancelled, but the callback is still to come
        // and will write to run. Freeing run here would leave it a dangling pointer.
        g_subprocess_force_exit(tool);
        g_cancellable_cancel(cancellable);
        run->abandoned = TRUE; /* freed when the run ends */
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "%s took more than %g s", argv[0],
                    TOOL_TIMEOUT_S);
        return NULL;
    }
    char *out = NULL;
    // An error in the communication comes first, then an unsuccessful exit of the tool; its output
    // is handed over only when both went well. What the tool wrote to standard error is not passed
    // on.
    if (run->error)
        g_propagate_error(error, g_steal_pointer(&run->error));
    else if (!g_subprocess_get_successful(tool))
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "%s failed", argv[0]);
    else
        out = static_cast<char *>(g_steal_pointer(&run->out));
    tool_run_free(run);
    return out;
}

// The passwd line of the user running the program. A user id without an entry, as can happen in a
// container, gets a made-up one: id and group 1000 without HOME give
// user1000:x:1000:1000::/:/bin/sh.
std::string own_user_line(void)
{
    uid_t uid = getuid();
    struct passwd *user = getpwuid(uid);
    if (!user) {
        const char *home = g_getenv("HOME");
        g_autofree char *line = g_strdup_printf("user%u:x:%u:%u::%s:/bin/sh", (unsigned)uid,
                                                (unsigned)uid, (unsigned)getgid(),
                                                home && *home ? home : "/");
        return line;
    }
    g_autofree char *line = g_strdup_printf("%s:%s:%u:%u:%s:%s:%s", user->pw_name, user->pw_passwd,
                                            (unsigned)user->pw_uid, (unsigned)user->pw_gid,
                                            user->pw_gecos, user->pw_dir, user->pw_shell);
    return line;
}

// Works like own_user_line for the group: an unknown group id 1000 becomes group1000:x:1000: with
// no members.
std::string own_group_line(void)
{
    gid_t gid = getgid();
    struct group *group = getgrgid(gid);
    if (!group) {
        g_autofree char *line = g_strdup_printf("group%u:x:%u:", (unsigned)gid, (unsigned)gid);
        return line;
    }
    g_autofree char *members = g_strjoinv(",", group->gr_mem);
    g_autofree char *line = g_strdup_printf("%s:%s:%u:%s", group->gr_name, group->gr_passwd,
                                            (unsigned)group->gr_gid, members);
    return line;
}

/* The first field of a passwd or group line. */
std::string line_name(const std::string &line)
{
    return line.substr(0, line.find(':'));
}

// The text goes to a temporary file that is renamed over PATH, so a reader sees the old file or
// the new one, not a half-written one.
gboolean replace_file(const std::string &path, const std::string &text, GError **error)
{
    return g_file_set_contents(path.c_str(), text.c_str(), -1, error);
}

/* Removes the tree at PATH (nothing there is fine); symbolic links are removed, not followed. */
gboolean remove_tree(const std::string &path, GError **error)
{
    // The directory test follows symbolic links, so the second test is what keeps a link to a
    // folder from having that folder emptied. Links, dangling ones included, go to the unlink
    // below.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) &&
        !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
        g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, error);
        if (!dir)
            return FALSE;
        for (const char *name; (name = g_dir_read_name(dir));)
            if (!remove_tree(path + "/" + name, error))
                return FALSE;
        if (g_rmdir(path.c_str()) != 0)
            return fail_errno(error, errno, "removing", path);
        return TRUE;
    }
    if (g_unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail_errno(error, errno, "removing", path);
    return TRUE;
}

/* Copies the folder FROM to TO (made here) with its regular files and folders. */
gboolean copy_tree(const std::string &from, const std::string &to, int worker_group, GError **error)
{
    // Fails when TO exists, which is why part_files_copy_web removes the old tree first. The
    // folder stays closed to others until it is filled; the group gets in with the last line.
    if (g_mkdir(to.c_str(), 0700) != 0)
        return fail_errno(error, errno, "making", to);
    g_autoptr(GDir) dir = g_dir_open(from.c_str(), 0, error);
    if (!dir)
        return FALSE;
    for (const char *name; (name = g_dir_read_name(dir));) {
        std::string source = from + "/" + name;
        std::string target = to + "/" + name;
        // Both tests follow symbolic links, so a linked file or folder is copied as its content.
        // Entries that are neither, such as sockets or dangling links, are skipped without an
        // error.
        if (g_file_test(source.c_str(), G_FILE_TEST_IS_DIR)) {
            if (!copy_tree(source, target, worker_group, error))
                return FALSE;
        } else if (g_file_test(source.c_str(), G_FILE_TEST_IS_REGULAR)) {
            g_autofree char *content = NULL;
            gsize length = 0;
            // The file starts out at 0600 and is opened to the group only after the hand-over.
            if (!g_file_get_contents(source.c_str(), &content, &length, error) ||
                !g_file_set_contents_full(target.c_str(), content, (gssize)length,
                                          G_FILE_SET_CONTENTS_NONE, 0600, error) ||
                !set_mode(target, worker_group, 0640, 0600, error))
                return FALSE;
        }
    }
    return set_mode(to, worker_group, 0750, 0700, error);
}

} // namespace

gboolean part_files_copy_web(const camera_paths &paths, int worker_group, GError **error)
{
    std::string source = camera_source_file("aimcal/web");
    if (!remove_tree(paths.web_dir, error))
        return FALSE;
    // Without a web folder in the source tree the camera gets an empty one, so the path in nginx's
    // configuration still exists.
    if (!g_file_test(source.c_str(), G_FILE_TEST_IS_DIR))
        return make_dir(paths.web_dir, error) &&
               set_mode(paths.web_dir, worker_group, 0750, 0700, error);
    return copy_tree(source, paths.web_dir, worker_group, error);
}

// Only root can hand files to a group it isn't in and have nginx switch its workers to another
// user, so others get -1. Root gets it too when the group doesn't exist.
int part_files_worker_group(void)
{
    if (getuid() != 0)
        return -1;
    struct group *group = getgrnam(WORKER_GROUP);
    return group ? (int)group->gr_gid : -1;
}

const char *const *part_files_viewpick_accounts(void)
{
    return viewpick_accounts;
}

gboolean part_files_write_bus_config(const camera_paths &paths, GError **error)
{
    return fill_template("sim/dbus/system-bus.conf.in", paths.bus_config,
                         { { "BUS_DIR", paths.dir } }, error);
}

gboolean part_files_write_nginx_config(const camera_paths &paths, int port, gboolean viewpick,
                                       int worker_group, GError **error)
{
    // USER_DIRECTIVE is filled only with a worker group, to match the modes the files were given.
    // Without viewpick, VIEWPICK_ABSENT becomes a directive that answers 503; with it the marker
    // vanishes.
    return fill_template(
        "deploy/nginx/nginx.conf.in", paths.nginx_config,
        {
            { "USER_DIRECTIVE", worker_group >= 0 ? "user www-data " WORKER_GROUP ";" : "" },
            { "NGINX_DIR", paths.nginx_dir },
            { "HTTP_PORT", std::to_string(port) },
            { "FCGI_SOCKET", paths.fcgi_socket },
            { "VIEWPICK_SOCKET", paths.viewpick_socket },
            { "CAMERA_SOCKET", paths.camera_socket },
            { "WEB_DIR", paths.web_dir },
            { "VIEWPICK_ABSENT", viewpick ? "" : "return 503;" },
            { "DEPLOY_DIR", camera_source_file("deploy/nginx") },
        },
        error);
}

gboolean part_files_write_htpasswd(const std::string &path, const char *password,
                                   const char *const *users, int worker_group, GError **error)
{
    // The password goes in through standard input because a command line can be read by other
    // users of the machine. The -6 asks for a SHA-512 crypt hash.
    const char *argv[] = { "openssl", "passwd", "-6", "-stdin", NULL };
    g_autofree char *hash = run_tool(argv, password, error);
    if (!hash) {
        g_prefix_error(error, "hashing the password: ");
        return FALSE;
    }
    // Drops the newline openssl prints after the hash, which would otherwise split each account's
    // line in two.
    g_strstrip(hash);
    // The password is hashed once, so every user in the file shares the same hash, salt included.
    std::string text;
    for (const char *const *user = users; *user; user++)
        text += std::string(*user) + ":" + hash + "\n";
    if (!g_file_set_contents_full(path.c_str(), text.c_str(), -1, G_FILE_SET_CONTENTS_CONSISTENT,
                                  0600, error))
        return FALSE;
    return worker_group < 0 || set_mode(path, worker_group, 0640, 0600, error);
}

char *part_files_new_password(GError **error)
{
    // 18 is a multiple of 3, so Base64 turns the bytes into exactly 24 characters without =
    // padding.
    guchar bytes[18];
    size_t got = 0;
    while (got < sizeof bytes) {
        // A call may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
        // asks for the rest until all 18 are there.
        gssize more = getrandom(bytes + got, sizeof bytes - got, 0);
        if (more > 0) {
            got += more;
        } else if (errno != EINTR) {
            int code = errno;
            g_set_error(error, G_IO_ERROR, g_io_error_from_errno(code), "generating a password: %s",
                        g_strerror(code));
            return NULL;
        }
    }
    return g_base64_encode(bytes, sizeof bytes);
}

// Writes a passwd and a group file with the fixed accounts followed by the running user and group,
// so that a program reading these instead of the system's files can still look up its own ids.
gboolean part_files_write_users(const camera_paths &paths, GError **error)
{
    std::string own_user = own_user_line();
    std::string own_group = own_group_line();
    std::string passwd, group;
    int id = FIRST_ACCOUNT_ID;
    for (guint i = 0; viewpick_accounts[i]; i++, id++) {
        const char *name = viewpick_accounts[i];
        // The running user's own line stands in for an account of the same name, so no name
        // appears twice. The id still advances: if the user is admin, operator keeps 61002.
        if (name == line_name(own_user))
            continue;
        // admin, operator and viewer get groups 61001 to 61003, equal to their user ids; guest and
        // anonymous, at 61004 and 61005, share NO_GROUP_ID.
        int group_id = i < viewpick_group_count ? id : NO_GROUP_ID;
        g_autofree char *line = g_strdup_printf("%s:x:%d:%d:%s:/nonexistent:/usr/sbin/nologin\n",
                                                name, id, group_id, name);
        passwd += line;
    }
    passwd += own_user + "\n";
    id = FIRST_ACCOUNT_ID;
    // Counts from the same first id and in the same order as the loop above, which is what makes
    // the group ids in the two files agree.
    for (guint i = 0; i < viewpick_group_count; i++, id++) {
        const char *name = viewpick_accounts[i];
        if (name == line_name(own_group))
            continue;
        g_autofree char *line = g_strdup_printf("%s:x:%d:%s\n", name, id, name);
        group += line;
    }
    group += own_group + "\n";
    return make_dir(paths.users_dir, error) &&
           replace_file(paths.users_dir + "/passwd", passwd, error) &&
           replace_file(paths.users_dir + "/group", group, error);
}

gboolean part_files_socket_dir(const std::string &path, int worker_group, GError **error)
{
    // The 2 in 02770 is the set-group-ID bit: a socket made in the folder takes the folder's group
    // rather than its creator's, so the workers' group owns it.
    return make_dir(path, error) && set_mode(path, worker_group, 02770, 0700, error);
}

gboolean part_files_nginx_dirs(const camera_paths &paths, int worker_group, GError **error)
{
    // Making the two subfolders creates nginx_dir as their parent. At 0710 the group can pass
    // through the camera's folder to a path it knows but can't list what is there.
    if (!make_dir(paths.nginx_dir + "/tmp", error) || !make_dir(paths.nginx_dir + "/extra", error))
        return FALSE;
    /* Workers reach the sockets and the account files; other users do not. */
    return worker_group < 0 || (set_mode(paths.dir, worker_group, 0710, 0710, error) &&
                                set_mode(paths.nginx_dir, worker_group, 0750, 0750, error));
}

// Returns a new string, or NULL when no library is found, which sets no error.
char *part_files_find_nss_wrapper(const camera_settings *settings)
{
    // A given value settles the matter: if it is empty or names no regular file the answer is
    // NULL, and the search below doesn't run.
    if (settings->nss_wrapper_given) {
        const char *path = settings->nss_wrapper;
        return *path && g_file_test(path, G_FILE_TEST_IS_REGULAR) ? g_strdup(path) : NULL;
    }
    std::vector<std::string> candidates;
    /* The machine's own multiarch folder first, then any other. */
    if (*SIMCAM_MULTIARCH)
        candidates.push_back("/usr/lib/" SIMCAM_MULTIARCH "/libnss_wrapper.so");
    g_autoptr(GDir) lib = g_dir_open("/usr/lib", 0, NULL);
    std::vector<std::string> folders;
    for (const char *name; lib && (name = g_dir_read_name(lib));)
        folders.push_back(name);
    // Folder entries come in no fixed order; sorting makes the same machine pick the same library
    // each time.
    std::sort(folders.begin(), folders.end());
    for (const auto &folder : folders)
        candidates.push_back("/usr/lib/" + folder + "/libnss_wrapper.so");
    candidates.push_back("/usr/lib64/libnss_wrapper.so");
    candidates.push_back("/usr/lib/libnss_wrapper.so");
    for (const auto &candidate : candidates)
        if (g_file_test(candidate.c_str(), G_FILE_TEST_IS_REGULAR))
            return g_strdup(candidate.c_str());
    return NULL;
}
