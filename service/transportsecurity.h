#pragma once

// How the client's own requests are secured: which authorities they trust, which shop keys they pin,
// and the rule that once discovery came over HTTPS nothing goes out over plain HTTP. A failed check is
// a failed request; nothing here ever accepts a certificate the toolkit refused. A toolkit built
// without TLS fails every https request instead.

#include <QByteArray>
#include <QList>

class QNetworkReply;
class QNetworkRequest;
class QUrl;

// Gives an https request the TLS settings of every request: the toolkit's defaults (the system's trusted
// authorities, the peer and its host name verified), plus the authorities in the PEM file named by
// the environment variable QUILLMERE_CA_FILE, for tests and development. The file is read once.
void useClientTls(QNetworkRequest &request);

// Writes to the debug log why the toolkit refuses reply's peer. With checkPins, and when the build
// pins keys, also aborts reply on a handshake whose verified certificate path (the peer's own
// certificate up to a trusted authority) holds none of them, before the request is sent. Certificates
// the peer sent that are not on that path count for nothing. Call before control returns to the event loop.
void watchPeer(QNetworkReply *reply, bool checkPins);

// The base64 SHA-256 hashes of the shop's public keys (SubjectPublicKeyInfo) that a shop's chain must
// hold one of: the build setting QUILLMERE_PINNED_KEYS, empty when the build pins nothing.
QList<QByteArray> pinnedKeyHashes();

// Replaces the build's pins, for tests of a pinned build.
void setPinnedKeyHashes(const QList<QByteArray> &hashes);

// From discovery over HTTPS on, the client's own addresses must be https. Never turned off again.
void requireHttps();
bool httpsRequired();

// False, with the reason in the debug log, for an address the client may no longer ask: anything but
// https once https is required. what names the address in the log ("base address", "picture").
bool secureEnough(const QUrl &url, const char *what);
