/*
 * A client of the remote camera channel that reads replies the way the calibration service does:
 * the header a byte at a time up to its line feed, the content in as many receives as it takes.
 */
#pragma once

#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

/* Bound of every wait on the channel socket. */
#define CHANNEL_TIMEOUT_S 5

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
