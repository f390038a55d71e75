#pragma once

// The system's socket API headers: getaddrinfo, inet_pton and inet_ntop have
// the same shape on every platform, only their headers differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
