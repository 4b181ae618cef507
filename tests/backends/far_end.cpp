/*
 * Plays a scripted peer on a unix stream socket: it accepts one client, reads its requests line by
 * line and sends prepared pieces back. The constructor binds and listens before it starts the
 * thread, so a client can connect as soon as the object exists. The thread then walks the script
 * in run(), while the test's thread reads the results. Both share the request list and two flags
 * under one mutex; one condition variable signals the end of the script and the release by the
 * destructor.
 */
#include "far_end.h"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <glib.h>
#include <glib/gstdio.h>

#include <chrono>
#include <stdexcept>

far_end_step answer(std::vector<std::string> pieces, bool paced)
{
    return { far_end_step::ANSWER, std::move(pieces), paced, false };
}

far_end_step answer_and_hang_up(std::vector<std::string> pieces)
{
    // Paced, so the close waits (bounded) until the client has taken the pieces.
    return { far_end_step::ANSWER, std::move(pieces), true, true };
}

far_end_step answer_every(std::string reply)
{
    return { far_end_step::ANSWER_EVERY, { std::move(reply) }, false, false };
}

far_end_step stall(std::vector<std::string> pieces)
{
    return { far_end_step::STALL, std::move(pieces), true, false };
}

std::string reply(int status, const std::string &content)
{
    // The length counts bytes, not characters: reply(200, "J") gives "200 1\nJ".
    return std::to_string(status) + " " + std::to_string(content.size()) + "\n" + content;
}

static bool wait_readable(int fd)
{
    struct pollfd p = { fd, POLLIN, 0 };
    return poll(&p, 1, FAR_END_WAIT_S * 1000) == 1;
}

/* One request line; empty when the client hung up or said nothing in time. */
static std::string read_line(int fd)
{
    std::string line;
    char c;
    // One byte per receive leaves whatever follows the line feed in the socket for the next call.
    // The time limit applies to each byte, and a line cut off before its line feed is dropped.
    while (wait_readable(fd) && recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n')
            return line;
    }
    return "";
}

/* Waits until the client has read everything sent so far. */
static void wait_drained(int fd)
{
    for (int i = 0; i < FAR_END_WAIT_S * 1000; i++) {
        int queued = 0;
        // SIOCOUTQ gives the bytes the client has not yet read; a failing ioctl ends the wait as
        // well.
        if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0)
            return;
        g_usleep(1000);
    }
}

static void send_pieces(int fd, const far_end_step &step)
{
    for (const auto &piece : step.pieces) {
        size_t sent = 0;
        while (sent < piece.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
            // that would end the test program.
            ssize_t n = send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
        if (step.paced)
            wait_drained(fd);
    }
}

far_end::far_end(std::vector<far_end_step> script, const std::string &path)
    : script_(std::move(script))
{
    if (path.empty()) {
        g_autofree char *dir = g_dir_make_tmp("far-end-XXXXXX", nullptr);
        if (!dir)
            throw std::runtime_error("no folder for the far end");
        dir_ = dir;
        path_ = dir_ + "/relay.sock";
    } else {
        path_ = path;
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // One byte must stay zero as the terminator, because copy() adds none: with 108 bytes, 107
    // characters still fit.
    if (path_.size() >= sizeof address.sun_path)
        throw std::runtime_error("far end path too long: " + path_);
    path_.copy(address.sun_path, path_.size());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0)
        throw std::runtime_error(std::string("far end cannot listen: ") + g_strerror(errno));
    thread_ = std::thread(&far_end::run, this);
}

far_end::~far_end()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        released_ = true;
    }
    changed_.notify_all();
    // The thread must end before its listener is closed and its members go away.
    thread_.join();
    close(listener_);
    g_remove(path_.c_str());
    if (!dir_.empty())
        g_rmdir(dir_.c_str());
}

std::vector<std::string> far_end::requests() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

bool far_end::wait_finished() const
{
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(FAR_END_WAIT_S),
                             [this] { return finished_; });
}

void far_end::run()
{
    int fd = wait_readable(listener_) ? accept(listener_, nullptr, nullptr) : -1;
    for (const auto &step : script_) {
        if (fd < 0)
            break;
        for (;;) {
            std::string line = read_line(fd);
            if (line.empty())
                break;
            {
                // Recorded before the reply goes out, so a client that has its answer finds its
                // request in the list.
                std::lock_guard<std::mutex> hold(lock_);
                requests_.push_back(line);
            }
            send_pieces(fd, step);
            if (step.kind != far_end_step::ANSWER_EVERY)
                break;
        }
        if (step.kind == far_end_step::STALL) {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait_for(hold, std::chrono::seconds(FAR_END_WAIT_S * 3),
                              [this] { return released_; });
        }
        if (step.hang_up_after) {
            close(fd);
            // Marks the connection as closed: a further step ends the loop, and the close at the
            // end is skipped.
            fd = -1;
        }
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        finished_ = true;
    }
    changed_.notify_all();
    if (fd >= 0) {
        /* Stay until released, so the client reads to its own end, then hang up. */
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait_for(hold, std::chrono::seconds(FAR_END_WAIT_S * 3),
                          [this] { return released_; });
        close(fd);
    }
}
