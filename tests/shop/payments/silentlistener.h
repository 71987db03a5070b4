#pragma once

// A loopback port that takes connections into its backlog and never answers: a provider that hangs.
class SilentListener
{
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    int port() const { return boundPort; }

private:
    int socketFd = -1;
    int boundPort = -1;
};
