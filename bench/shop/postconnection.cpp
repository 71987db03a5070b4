/*
 * Sends a prepared request over a loopback socket and reads one answer, keeping the socket for the
 * next exchange. A negative fd means there is no connection, and exchange then opens one. Received
 * bytes gather in the buffer in, from which readAnswer takes one whole answer at a time.
 */
#include "postconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

PostConnection::PostConnection(int port)
    : port(port)
{
}

PostConnection::~PostConnection() { close(); }

PostConnection::Answer PostConnection::exchange(const std::string &request)
{
    // A failed send or read closes the socket, and the second attempt starts on a new one. The
    // request may thus reach the server twice, and ms times only the attempt that was answered.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd < 0 && !open())
            return {};
        const auto started = std::chrono::steady_clock::now();
        if (!sendAll(request)) {
            close();
            continue;
        }
        Answer answer;
        bool keepAlive = true;
        answer.status = readAnswer(&answer.body, &keepAlive);
        if (answer.status == 0) {
            close();
            continue;
        }
        answer.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (!keepAlive)
            close();
        return answer;
    }
    return {};
}

bool PostConnection::open()
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    // Bytes left from an earlier connection must not be read as the start of this one's answer.
    in.clear();
    return true;
}

void PostConnection::close()
{
    if (fd >= 0)
        ::close(fd);
    // Makes a second close harmless and tells exchange to reconnect.
    fd = -1;
}

bool PostConnection::sendAll(const std::string &data)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // With MSG_NOSIGNAL a closed peer gives an error here and not a SIGPIPE that would end the
        // process. send may take only part of the data, hence the loop.
        const ssize_t put = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (put <= 0)
            return false;
        sent += std::size_t(put);
    }
    return true;
}

// The status of the next whole answer, 0 if the connection closed first.
int PostConnection::readAnswer(std::string *body, bool *keepAlive)
{
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos)
        if (!receive())
            return 0;
    // Keeps the last header's line end. Lowercasing lets header names match in any case.
    std::string head = in.substr(0, headEnd + 2);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // The number after the first space: "HTTP/1.1 200 OK" gives 200.
    const int status = std::atoi(in.c_str() + in.find(' ') + 1);
    std::size_t length = 0;
    const auto lengthAt = head.find("\r\ncontent-length:");
    if (lengthAt != std::string::npos)
        length = std::strtoul(head.c_str() + lengthAt + 17, nullptr, 10);
    *keepAlive = head.find("\r\nconnection: close") == std::string::npos;
    while (in.size() < headEnd + 4 + length)
        if (!receive())
            return 0;
    *body = in.substr(headEnd + 4, length);
    // Removes just this answer, so bytes already received after it stay for the next read.
    in.erase(0, headEnd + 4 + length);
    return status;
}

bool PostConnection::receive()
{
    char buffer[8192];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero is the peer's orderly close and a negative value an error; both end the answer.
    if (got <= 0)
        return false;
    in.append(buffer, std::size_t(got));
    return true;
}
