/*
 * The simulated camera's firmware services as a client on the camera sees
 * them: calls to the PTZ agent, the lens service, the remote camera control
 * and the frame service, the control interface's view of the world, and a
 * client of the remote camera channel that reads replies the way the
 * calibration service does.
 */
#pragma once

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <jansson.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/camsim_api.h"
#include "json_autoptr.h"
#include "camsim_fixture.h"
#include "sim_env.h"

#define FIRMWARE_CALL_TIMEOUT_MS 5000
/* Bound of every wait on the channel socket. */
#define CHANNEL_TIMEOUT_S 5

inline std::string channel_path(int number)
{
    return CAMSIM_PTZ_AGENT_CHANNEL_PATH_PREFIX + std::to_string(number);
}

inline std::string lens_path(int number)
{
    return CAMSIM_LENS_PATH_PREFIX + std::to_string(number);
}

/* The canonical move to (PAN, TILT) in space 2, as the calibration service
 * sends it. */
inline GVariant *absolute_move(double pan, double tilt)
{
    return g_variant_new("((u(bd)(bd))(udd)(u(bd))(ud))", 2u, TRUE, pan, TRUE, tilt, 1u, 1.0,
                         1.0, 1u, TRUE, 0.0, 0u, 1.0);
}

class FirmwareTest : public ::testing::Test {
protected:
    /* Scene file text for this suite, or NULL for the default scene. */
    virtual const char *scene_text() const { return NULL; }
    /* More "NAME=VALUE" for simcam (the scene's is added). */
    virtual std::vector<std::string> extra_env() const { return {}; }

    void SetUp() override
    {
        g_autoptr(GError) error = NULL;
        work_dir = g_dir_make_tmp("firmware-test-XXXXXX", &error);
        ASSERT_NE(work_dir, nullptr) << error->message;
        std::vector<std::string> pairs = extra_env();
        if (scene_text()) {
            std::string scene = std::string(work_dir) + "/test.scene";
            ASSERT_TRUE(g_file_set_contents(scene.c_str(), scene_text(), -1, &error))
                << error->message;
            pairs.push_back("SIMCAM_SCENE=" + scene);
        }
        std::vector<const char *> env_list;
        for (const std::string &pair : pairs)
            env_list.push_back(pair.c_str());
        env_list.push_back(NULL);
        sim_env_options options = {};
        options.env = env_list.data();
        env = sim_env_up(&options, &error);
        ASSERT_NE(env, nullptr) << error->message;
        bus = sim_env_bus(env, &error);
        ASSERT_NE(bus, nullptr) << error->message;
    }

    void TearDown() override
    {
        g_clear_pointer(&env, sim_env_free);
        if (work_dir) {
            std::error_code ignored;
            std::filesystem::remove_all(work_dir, ignored);
            g_free(work_dir);
        }
    }

    GVariant *call(const char *bus_name, const std::string &path, const char *interface,
                   const char *method, GVariant *parameters, GError **error)
    {
        return g_dbus_connection_call_sync(bus, bus_name, path.c_str(), interface, method,
                                           parameters, NULL, G_DBUS_CALL_FLAGS_NONE,
                                           FIRMWARE_CALL_TIMEOUT_MS, NULL, error);
    }

    GVariant *call_agent(int channel, const char *method, GVariant *parameters, GError **error)
    {
        return call(CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(channel),
                    CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, method, parameters, error);
    }

    /* The value of a property, read with Properties.Get as the calibration
     * service does (unboxed), or NULL with ERROR. */
    GVariant *get_property(const char *bus_name, const std::string &path, const char *interface,
                           const char *name, GError **error)
    {
        g_autoptr(GVariant) reply = call(bus_name, path, "org.freedesktop.DBus.Properties",
                                         "Get", g_variant_new("(ss)", interface, name), error);
        if (!reply)
            return NULL;
        GVariant *value = NULL;
        g_variant_get(reply, "(v)", &value);
        return value;
    }

    guint32 ptz_ready(int channel, GError **error)
    {
        g_autoptr(GVariant) value = get_property(CAMSIM_PTZ_AGENT_BUS_NAME, channel_path(channel),
                                                 CAMSIM_PTZ_AGENT_CHANNEL_INTERFACE, "PtzReady",
                                                 error);
        return value ? g_variant_get_uint32(value) : G_MAXUINT32;
    }

    GVariant *control(const char *method, GVariant *parameters, const char *reply_type)
    {
        g_autoptr(GError) error = NULL;
        GVariant *reply = sim_env_control_call(env, method, parameters, reply_type, &error);
        EXPECT_NE(reply, nullptr) << error->message;
        return reply;
    }

    json_t *truth()
    {
        g_autoptr(GVariant) reply = control("GetTruth", NULL, "(s)");
        const char *text = "null";
        if (reply)
            g_variant_get(reply, "(&s)", &text);
        return json_loads(text, 0, NULL);
    }

    /* The socket path that OpenChannel(0) answers. */
    std::string open_channel()
    {
        g_autoptr(GError) error = NULL;
        g_autoptr(GVariant) reply =
            call(CAMSIM_REMOTE_CONTROL_BUS_NAME, CAMSIM_REMOTE_CONTROL_OBJECT_PATH,
                 CAMSIM_REMOTE_CONTROL_INTERFACE, "OpenChannel", g_variant_new("(u)", 0u), &error);
        EXPECT_NE(reply, nullptr) << error->message;
        const char *path = "";
        if (reply)
            g_variant_get(reply, "(&s)", &path);
        return path;
    }

    /* Waits (bounded) until the PTZ camera has stopped; FALSE if it has not. */
    bool wait_until_still(double timeout_s = 30)
    {
        gint64 deadline = g_get_monotonic_time() + (gint64)(timeout_s * G_TIME_SPAN_SECOND);
        while (g_get_monotonic_time() < deadline) {
            g_autoptr(GVariant) position = control("GetPtzPosition", NULL, "(ddb)");
            gboolean moving = TRUE;
            if (position)
                g_variant_get(position, "(ddb)", NULL, NULL, &moving);
            if (!moving)
                return true;
            g_usleep(20 * G_TIME_SPAN_MILLISECOND);
        }
        return false;
    }

    json_t *records()
    {
        g_autoptr(GError) error = NULL;
        json_t *all = sim_env_get_records(env, &error);
        EXPECT_NE(all, nullptr) << error->message;
        return all;
    }

    /* The last record of CALL by SERVICE (a new reference), or NULL. */
    json_t *last_record(const char *service, const char *call_name)
    {
        g_autoptr(json_t) all = records();
        json_t *found = NULL;
        size_t index;
        json_t *record;
        json_array_foreach(all, index, record)
        {
            const char *record_service = json_string_value(json_object_get(record, "service"));
            const char *record_call = json_string_value(json_object_get(record, "call"));
            if (record_service && record_call && g_str_equal(record_service, service) &&
                g_str_equal(record_call, call_name))
                found = record;
        }
        return found ? json_incref(found) : NULL;
    }

    void set_fault(const char *target, const char *mode)
    {
        g_autoptr(GError) error = NULL;
        ASSERT_TRUE(sim_env_set_fault(env, target, mode, &error)) << error->message;
    }

    sim_env *env = nullptr;
    GDBusConnection *bus = nullptr; /* borrowed from env */
    char *work_dir = nullptr;       /* the test's own files */
};

/* --- the remote camera channel, read as the calibration service reads it --- */

/* A connected channel socket with send and receive bounds, closed with the
 * value. */
struct channel_socket {
    int fd = -1;
    explicit channel_socket(const std::string &path)
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            return;
        memcpy(address.sun_path, path.c_str(), path.size());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval bound = { CHANNEL_TIMEOUT_S, 0 };
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~channel_socket()
    {
        if (fd >= 0)
            close(fd);
    }
    channel_socket(const channel_socket &) = delete;
    channel_socket &operator=(const channel_socket &) = delete;

    bool send_line(const std::string &line)
    {
        return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == (ssize_t)line.size();
    }

    /* The header as the client reads it: one byte per receive up to a line
     * feed, at most 12 bytes. */
    std::string read_header()
    {
        std::string header;
        while (header.size() < 12) {
            char byte = 0;
            if (recv(fd, &byte, 1, 0) != 1)
                break;
            header.push_back(byte);
            if (byte == '\n')
                break;
        }
        return header;
    }

    /* LENGTH bytes, each receive asking for the whole remainder; RECEIVES
     * counts them.  Shorter when the far end closes or stays silent. */
    std::string read_content(size_t length, int *receives)
    {
        std::string content(length, '\0');
        size_t got = 0;
        *receives = 0;
        while (got < length) {
            ssize_t n = recv(fd, &content[got], length - got, 0);
            if (n <= 0)
                break;
            ++*receives;
            got += (size_t)n;
        }
        content.resize(got);
        return content;
    }

    struct reply {
        std::string header;
        int status = -1;
        long length = -1;
        std::string content;
        int receives = 0;
    };

    /* Sends LINE and reads the reply it announces. */
    reply exchange(const std::string &line)
    {
        reply out;
        if (!send_line(line))
            return out;
        out.header = read_header();
        int status = 0;
        long length = 0;
        if (out.header.empty() || out.header.back() != '\n' ||
            sscanf(out.header.c_str(), "%d %ld", &status, &length) != 2)
            return out;
        out.status = status;
        out.length = length;
        if (length > 0)
            out.content = read_content((size_t)length, &out.receives);
        return out;
    }

    /* True when nothing arrives and the far end does not close within MS. */
    bool silent_for(int ms)
    {
        pollfd waiting = { fd, POLLIN, 0 };
        return poll(&waiting, 1, ms) == 0;
    }

    /* True when the far end has closed (within the receive bound). */
    bool closed_by_far_end()
    {
        char byte = 0;
        return recv(fd, &byte, 1, 0) == 0;
    }
};

/* "moving=yes"-style status of the PTZ camera over CHANNEL: 1 moving, 0
 * stopped, -1 no answer. */
inline int channel_moving(channel_socket *channel)
{
    channel_socket::reply reply = channel->exchange("GET orvo-cgi/com/ptz.cgi?query=status 1\n");
    if (reply.status != 200)
        return -1;
    if (reply.content == "moving=yes\n")
        return 1;
    return reply.content == "moving=no\n" ? 0 : -1;
}
