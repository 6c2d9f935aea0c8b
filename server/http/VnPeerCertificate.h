// The server certificate of a transfer's TLS handshake, recorded whatever its verification says, so
// that a certificate the client did not trust can be shown to the user. curl hands out its own
// certificate information only after a verification that passed, so the record is taken from
// OpenSSL's verification callback (libcurl built on OpenSSL).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct VnCertificateFacts {
    bool recorded = false;  // false: no handshake showed a certificate
    std::string host;       // the server of the handshake, as its URL names it (no brackets)
    long port = 0;
    std::string fingerprint;  // SHA-256 of the certificate (DER), raw bytes
    std::string subject;    // distinguished name, most specific part first ("CN=host, O=Maker")
    std::string issuer;
    std::time_t notBefore = 0;  // 0 when the date can't be read
    std::time_t notAfter = 0;
};

// A certificate error that the user accepted for exactly this certificate of exactly this server.
struct VnAcceptedCertificate {
    std::string host;
    long port = 0;
    std::string fingerprint;
    std::uint32_t error = 0;  // the transfer error accepted (12037, 12038 or 12045)
};

typedef struct x509_st X509;

class CVnPeerCertificate : public std::enable_shared_from_this<CVnPeerCertificate> {
public:
    // Records the server certificate of every handshake that easy makes from now on. The record
    // stays valid as long as the caller holds it or a connection of the handshake lives.
    // With accepted certificates, a handshake passes over an accepted error only when the server
    // and its certificate are the ones accepted; every other certificate is verified in full, its
    // host name included (curl's own name check must then be off: it can't make that exception).
    static std::shared_ptr<CVnPeerCertificate> AttachTo(CURL* easy, std::vector<VnAcceptedCertificate> accepted = {});

    VnCertificateFacts Facts() const;
    void Record(X509* certificate, const std::string& host, long port);
    bool Accepts(X509* certificate, const std::string& host, long port, std::uint32_t error) const;
    bool ChecksNames() const { return !m_accepted.empty(); }

    explicit CVnPeerCertificate(std::vector<VnAcceptedCertificate> accepted = {}) : m_accepted(std::move(accepted)) {}
    CVnPeerCertificate(const CVnPeerCertificate&) = delete;
    CVnPeerCertificate& operator=(const CVnPeerCertificate&) = delete;

private:
    mutable std::mutex m_lock;
    VnCertificateFacts m_facts;
    const std::vector<VnAcceptedCertificate> m_accepted;
};
