#pragma once
/*
 * A scripted far end of the remote camera channel on a real unix socket: it listens at a path,
 * takes one connection and plays its script, one step per request, recording every request line.
 * Every wait of its own is bounded (FAR_END_WAIT_S), so a client that misbehaves cannot hang a
 * test.
 */
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define FAR_END_WAIT_S 20

struct far_end_step {
    enum kind_t {
        ANSWER,       /* read a request, send the pieces */
        ANSWER_EVERY, /* answer every further request with the pieces, until the client hangs up */
        STALL, /* read a request, send the pieces, then stay silent with the connection open */
    } kind;
    std::vector<std::string> pieces;
    /* Send each piece only once the client has read everything before it, so that each arrives
     * on its own receive. */
    bool paced;
    /* Close the connection once the step is played. */
    bool hang_up_after;
};

far_end_step answer(std::vector<std::string> pieces, bool paced = false);
far_end_step answer_and_hang_up(std::vector<std::string> pieces);
far_end_step answer_every(std::string reply);
far_end_step stall(std::vector<std::string> pieces = {});

/* "STATUS LENGTH\n" followed by CONTENT. */
std::string reply(int status, const std::string &content);

class far_end {
public:
    /* Listens at PATH, or when empty at a fresh path of its own, and starts playing SCRIPT. */
    explicit far_end(std::vector<far_end_step> script, const std::string &path = "");
    /* Ends a stall, stops the far end and removes its socket. */
    ~far_end();
    far_end(const far_end &) = delete;
    far_end &operator=(const far_end &) = delete;

    const std::string &path() const { return path_; }
    /* The request lines received so far, line feeds included. */
    std::vector<std::string> requests() const;
    /* Waits (bounded) until the script has been played to its end; false when it was not. */
    bool wait_finished() const;

private:
    void run();

    std::vector<far_end_step> script_;
    std::string dir_;
    std::string path_;
    int listener_ = -1;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<std::string> requests_;
    bool finished_ = false;
    bool released_ = false;
    std::thread thread_;
};
