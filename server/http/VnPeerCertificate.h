// The server certificate of a transfer's TLS handshake, recorded whatever its verification says, so
// that a certificate the client did not trust can be shown to the user. curl hands out its own
// certificate information only after a verification that passed, so the record is taken from
// OpenSSL's verification callback (libcurl built on OpenSSL).
#pragma once

#include <curl/curl.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

struct VnCertificateFacts {
    bool recorded = false;  // false: no handshake showed a certificate
    std::string subject;    // distinguished name, most specific part first ("CN=host, O=Maker")
    std::string issuer;
    std::time_t notBefore = 0;  // 0 when the date can't be read
    std::time_t notAfter = 0;
};

typedef struct x509_st X509;

class CVnPeerCertificate : public std::enable_shared_from_this<CVnPeerCertificate> {
public:
    // Records the server certificate of every handshake that easy makes from now on. The record
    // stays valid as long as the caller holds it or a connection of the handshake lives.
    static std::shared_ptr<CVnPeerCertificate> AttachTo(CURL* easy);

    VnCertificateFacts Facts() const;
    void Record(X509* certificate);

    CVnPeerCertificate() = default;
    CVnPeerCertificate(const CVnPeerCertificate&) = delete;
    CVnPeerCertificate& operator=(const CVnPeerCertificate&) = delete;

private:
    mutable std::mutex m_lock;
    VnCertificateFacts m_facts;
};
