#include "chainverifier.h"

#if QT_CONFIG(ssl)
#include <QCryptographicHash>
#include <QLibrary>

#include <memory>

namespace {

// The TLS library's C interface, reached at run time like the toolkit reaches it, so that a client
// that never speaks TLS never loads it. Its objects stay opaque here.
struct Crypto
{
    using X509 = void;
    using Store = void;
    using StoreContext = void;
    using Stack = void;

    X509 *(*d2iX509)(X509 **, const unsigned char **, long) = nullptr;
    void (*x509Free)(X509 *) = nullptr;
    void *(*x509PublicKey)(const X509 *) = nullptr;
    int (*i2dPublicKey)(const void *, unsigned char **) = nullptr;
    Store *(*storeNew)() = nullptr;
    void (*storeFree)(Store *) = nullptr;
    int (*storeAddCert)(Store *, X509 *) = nullptr;
    StoreContext *(*contextNew)() = nullptr;
    void (*contextFree)(StoreContext *) = nullptr;
    int (*contextInit)(StoreContext *, Store *, X509 *, Stack *) = nullptr;
    int (*contextSetDefault)(StoreContext *, const char *) = nullptr;
    int (*contextError)(StoreContext *) = nullptr;
    Stack *(*contextChain)(const StoreContext *) = nullptr;
    int (*verify)(StoreContext *) = nullptr;
    const char *(*errorText)(long) = nullptr;
    Stack *(*stackNew)() = nullptr;
    int (*stackPush)(Stack *, const void *) = nullptr;
    void (*stackFree)(Stack *) = nullptr;
    int (*stackCount)(const Stack *) = nullptr;
    void *(*stackAt)(const Stack *, int) = nullptr;

    bool loaded = false;
};

template <typename Function> bool resolve(QLibrary &library, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(library.resolve(name));
    return *function != nullptr;
}

bool resolveAll(QLibrary &library, Crypto &c)
{
    return resolve(library, "d2i_X509", &c.d2iX509) && resolve(library, "X509_free", &c.x509Free)
        && resolve(library, "X509_get_X509_PUBKEY", &c.x509PublicKey)
        && resolve(library, "i2d_X509_PUBKEY", &c.i2dPublicKey) && resolve(library, "X509_STORE_new", &c.storeNew)
        && resolve(library, "X509_STORE_free", &c.storeFree)
        && resolve(library, "X509_STORE_add_cert", &c.storeAddCert)
        && resolve(library, "X509_STORE_CTX_new", &c.contextNew)
        && resolve(library, "X509_STORE_CTX_free", &c.contextFree)
        && resolve(library, "X509_STORE_CTX_init", &c.contextInit)
        && resolve(library, "X509_STORE_CTX_set_default", &c.contextSetDefault)
        && resolve(library, "X509_STORE_CTX_get_error", &c.contextError)
        && resolve(library, "X509_STORE_CTX_get0_chain", &c.contextChain)
        && resolve(library, "X509_verify_cert", &c.verify)
        && resolve(library, "X509_verify_cert_error_string", &c.errorText)
        && resolve(library, "OPENSSL_sk_new_null", &c.stackNew) && resolve(library, "OPENSSL_sk_push", &c.stackPush)
        && resolve(library, "OPENSSL_sk_free", &c.stackFree) && resolve(library, "OPENSSL_sk_num", &c.stackCount)
        && resolve(library, "OPENSSL_sk_value", &c.stackAt);
}

const Crypto &crypto()
{
    static const Crypto loaded = [] {
        Crypto c;
        // The names the toolkit itself tries: OpenSSL 3 and 1.1 on Unix and on Windows (x64).
        const QList<QPair<QString, QString>> names { { QStringLiteral("crypto"), QStringLiteral("3") },
            { QStringLiteral("crypto"), QStringLiteral("1.1") }, { QStringLiteral("libcrypto-3-x64"), QString() },
            { QStringLiteral("libcrypto-1_1-x64"), QString() }, { QStringLiteral("crypto"), QString() } };
        // Never unloaded (a QLibrary does not unload when destroyed): the toolkit holds the same one.
        static QLibrary library;
        for (const auto &name : names) {
            library.setFileNameAndVersion(name.first, name.second);
            if (library.load() && resolveAll(library, c)) {
                c.loaded = true;
                break;
            }
        }
        return c;
    }();
    return loaded;
}

// Owns what the TLS library allocated for one verification.
struct Verification
{
    const Crypto &c;
    QList<void *> certificates;
    void *store = nullptr;
    void *untrusted = nullptr;
    void *context = nullptr;

    explicit Verification(const Crypto &c)
        : c(c)
    {
    }
    ~Verification()
    {
        if (context)
            c.contextFree(context);
        if (untrusted)
            c.stackFree(untrusted);
        if (store)
            c.storeFree(store);
        for (void *certificate : certificates)
            c.x509Free(certificate);
    }

    void *parse(const QSslCertificate &certificate)
    {
        const QByteArray der = certificate.toDer();
        auto *bytes = reinterpret_cast<const unsigned char *>(der.constData());
        void *parsed = der.isEmpty() ? nullptr : c.d2iX509(nullptr, &bytes, long(der.size()));
        if (parsed)
            certificates << parsed;
        return parsed;
    }
};

QByteArray keyHash(const Crypto &c, const void *certificate)
{
    const void *key = c.x509PublicKey(certificate);
    const int size = key ? c.i2dPublicKey(key, nullptr) : 0;
    if (size <= 0)
        return QByteArray();
    QByteArray der(size, Qt::Uninitialized);
    auto *out = reinterpret_cast<unsigned char *>(der.data());
    if (c.i2dPublicKey(key, &out) != size)
        return QByteArray();
    return QCryptographicHash::hash(der, QCryptographicHash::Sha256).toBase64();
}

} // namespace

QList<QByteArray> ChainVerifier::verifiedKeyHashes(
    const QList<QSslCertificate> &sent, const QList<QSslCertificate> &trusted, QString *why)
{
    const Crypto &c = crypto();
    if (!c.loaded) {
        *why = QStringLiteral("the TLS library cannot be loaded");
        return {};
    }
    if (sent.isEmpty()) {
        *why = QStringLiteral("the peer sent no certificate");
        return {};
    }
    Verification v(c);
    v.store = c.storeNew();
    v.untrusted = c.stackNew();
    v.context = c.contextNew();
    if (!v.store || !v.untrusted || !v.context) {
        *why = QStringLiteral("out of memory");
        return {};
    }
    for (const QSslCertificate &authority : trusted) {
        // Adding takes a reference of its own; a duplicate is refused harmlessly.
        if (void *parsed = v.parse(authority))
            c.storeAddCert(v.store, parsed);
    }
    void *leaf = v.parse(sent.first());
    if (!leaf) {
        *why = QStringLiteral("the peer's certificate cannot be read");
        return {};
    }
    for (int i = 1; i < sent.size(); ++i) {
        if (void *parsed = v.parse(sent.at(i)))
            c.stackPush(v.untrusted, parsed);
    }
    // A server's path, checked as a TLS client checks it: purposes and constraints included.
    if (c.contextInit(v.context, v.store, leaf, v.untrusted) != 1
        || c.contextSetDefault(v.context, "ssl_server") != 1) {
        *why = QStringLiteral("the verification cannot be set up");
        return {};
    }
    if (c.verify(v.context) != 1) {
        *why = QString::fromUtf8(c.errorText(c.contextError(v.context)));
        return {};
    }
    QList<QByteArray> hashes;
    const void *path = c.contextChain(v.context);
    const int length = path ? c.stackCount(path) : 0;
    for (int i = 0; i < length; ++i)
        hashes << keyHash(c, c.stackAt(path, i));
    if (hashes.isEmpty() || hashes.contains(QByteArray()))
        *why = QStringLiteral("the verified path cannot be read");
    return hashes.contains(QByteArray()) ? QList<QByteArray>() : hashes;
}
#endif
