/*
 * Lets OpenSSL move its bytes through the program's own socket calls. new_socket_bio attaches a
 * SocketBio to a BIO whose method table points at the callbacks here; they report a call that
 * would block as a retry, and remember a read of 0 bytes as the end of the stream.
 */
#include "online/socket_bio.h"

#include <cstddef>

#include "base/socket_io.h"

namespace corvane::online {
namespace {

struct SocketBio {
    int fd;
    bool eof;
};

int bio_write(BIO* bio, const char* data, int len) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const IoCount n = send_bytes(s->fd, data, static_cast<std::size_t>(len));
    if (n < 0) {
        // The retry flag makes SSL_get_error answer "want write" instead of a hard failure, so the
        // stream waits and repeats the call.
        if (would_block()) BIO_set_retry_write(bio);
        return -1;
    }
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int len) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const IoCount n = receive_bytes(s->fd, data, static_cast<std::size_t>(len));
    if (n < 0) {
        if (would_block()) BIO_set_retry_read(bio);
        return -1;
    }
    if (n == 0) s->eof = true;
    return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
    auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
    switch (cmd) {
        // Nothing is buffered here, but a flush must still report success or the TLS handshake
        // would fail.
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return s != nullptr && s->eof ? 1 : 0;
        default: return 0;
    }
}

int bio_destroy(BIO* bio) {
    delete static_cast<SocketBio*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* socket_bio_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_destroy(m, bio_destroy);
        return m;
    }();
    return method;
}

}  // namespace

BIO* new_socket_bio(int fd) {
    BIO* bio = BIO_new(socket_bio_method());
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, new SocketBio{fd, false});
    // OpenSSL refuses reads and writes on a BIO until this is set.
    BIO_set_init(bio, 1);
    return bio;
}

}  // namespace corvane::online
