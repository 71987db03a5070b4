#pragma once

#include <string>

// One kept-alive HTTP/1.1 connection to a port on 127.0.0.1, one request at a time, blocking: enough
// for a load tool's thread that sends prepared requests and reads whole answers with a
// Content-Length (or none, as a 204 has).
class PostConnection
{
public:
    struct Answer
    {
        int status = 0; // 0: no answer (refused, or closed before a whole answer)
        std::string body;
        double ms = 0; // from sending the request to the whole answer
    };

    explicit PostConnection(int port);
    ~PostConnection();
    PostConnection(const PostConnection &) = delete;
    PostConnection &operator=(const PostConnection &) = delete;

    // Sends the whole request and reads its answer; a kept connection the server closed meanwhile
    // is opened again once.
    Answer exchange(const std::string &request);

private:
    bool open();
    void close();
    bool sendAll(const std::string &data);
    int readAnswer(std::string *body, bool *keepAlive);
    bool receive();

    const int port;
    int fd = -1;
    std::string in;
};
