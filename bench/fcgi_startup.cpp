/*
 * fcgi_startup: how long a FastCGI responder takes from its start to its first answer, and what it
 * holds in memory once it idles.
 *
 *   fcgi_startup SOCKET RUNS IDLE_MS PROGRAM [ARGUMENTS...]
 *
 * Each run removes SOCKET, starts PROGRAM with FCGI_SOCKET_NAME=SOCKET (and the environment it was
 * given), and asks getSupportedVersions on SOCKET, directly, every 0.2 ms until an answer that
 * names the method arrives: the time from the fork to that answer is the run's start-up.  After
 * the last run's answer it waits IDLE_MS, reads the program's memory from /proc, and stops it
 * with SIGTERM.  Prints one line:
 *
 *   STARTUP_MEDIAN_MS STARTUP_MIN_MS VMRSS_KIB RSSANON_KIB RSSFILE_KIB PSS_KIB PRIVATE_KIB
 *
 * (PRIVATE_KIB: the pages no other process maps, Private_Clean + Private_Dirty of smaps_rollup.)
 *
 * Under qemu-aarch64 (PROGRAM is the emulator) the memory is the emulator's process, translator
 * included.  Exit status 1 when a run got no answer within 30 s.
 */
#include "fcgi_client.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using clock_type = std::chrono::steady_clock;

static const char body[] = "{\"apiVersion\":\"1.0\",\"method\":\"getSupportedVersions\"}";

/* The field NAME ("VmRSS:") of FILE under /proc/PID in KiB, or -1. */
static long proc_kib(pid_t pid, const char *file, const char *name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, strlen(name), name) == 0)
            return atol(line.c_str() + strlen(name));
    return -1;
}

static bool answered(const char *socket)
{
    if (access(socket, F_OK) != 0)
        return false;
    const fcgi_client::cgi_params params = {
        { "REQUEST_METHOD", "POST" },           { "SCRIPT_NAME", "/aimcal.fcgi" },
        { "CONTENT_TYPE", "application/json" }, { "CONTENT_LENGTH", std::to_string(strlen(body)) },
        { "SERVER_PROTOCOL", "HTTP/1.1" },
    };
    fcgi_client::reply reply = fcgi_client::exchange(socket, params, { body }, 5000);
    return reply.ended && reply.out.find("getSupportedVersions") != std::string::npos;
}

static void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

int main(int argc, char **argv)
{
    if (argc < 5 || atoi(argv[2]) <= 0 || atoi(argv[3]) < 0) {
        fprintf(stderr, "usage: fcgi_startup SOCKET RUNS IDLE_MS PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const char *socket = argv[1];
    const int runs = atoi(argv[2]), idle_ms = atoi(argv[3]);
    setenv("FCGI_SOCKET_NAME", socket, 1);
    std::vector<double> milliseconds;
    long rss = -1, anon = -1, file = -1, pss = -1, own = -1;
    for (int run = 0; run < runs; ++run) {
        unlink(socket);
        const clock_type::time_point start = clock_type::now();
        const pid_t pid = fork();
        if (pid == 0) {
            execvp(argv[4], argv + 4);
            _exit(127);
        }
        if (pid < 0) {
            perror("fcgi_startup: fork");
            return 1;
        }
        bool ok = false;
        while (!(ok = answered(socket))) {
            if (waitpid(pid, nullptr, WNOHANG) == pid ||
                clock_type::now() - start > std::chrono::seconds(30))
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (!ok) {
            fprintf(stderr, "fcgi_startup: %s did not answer on %s\n", argv[4], socket);
            stop(pid);
            return 1;
        }
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
        if (run == runs - 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
            rss = proc_kib(pid, "status", "VmRSS:");
            anon = proc_kib(pid, "status", "RssAnon:");
            file = proc_kib(pid, "status", "RssFile:");
            pss = proc_kib(pid, "smaps_rollup", "Pss:");
            own = proc_kib(pid, "smaps_rollup", "Private_Clean:") +
                  proc_kib(pid, "smaps_rollup", "Private_Dirty:");
        }
        stop(pid);
    }
    unlink(socket);
    std::sort(milliseconds.begin(), milliseconds.end());
    printf("%.2f %.2f %ld %ld %ld %ld %ld\n", milliseconds[milliseconds.size() / 2],
           milliseconds[0], rss, anon, file, pss, own);
    return 0;
}
