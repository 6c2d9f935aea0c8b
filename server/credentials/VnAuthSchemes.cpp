/*
 * Ranks the authentication schemes a peer offers and finds out beforehand whether Kerberos can
 * answer for a host. Offers and choices are curl's CURLAUTH_* bits, so a chosen bit can go
 * straight to an option call or to VnSchemeName for the log. The Kerberos check performs the
 * client's first GSS-API step, throws the resulting token away and hands back GSS-API's error text
 * on failure. No state is kept between calls.
 */
#include "server/credentials/VnAuthSchemes.h"

#include "platform/VnLog.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <memory>

namespace {

// The strongest first, as the platform client chooses.
constexpr unsigned long kSchemeOrder[] = {CURLAUTH_NEGOTIATE, CURLAUTH_NTLM, CURLAUTH_DIGEST, CURLAUTH_BASIC};

// GSS-API's texts for a status: the routine's, then the mechanism's.
std::string StatusText(OM_uint32 major, OM_uint32 minor)
{
    // The texts are joined with ": ", so a routine text "A" and a mechanism text "B" give "A: B".
    std::string text;
    auto append = [&text](OM_uint32 code, int type) {
        OM_uint32 context = 0;
        // One status can carry several messages: GSS-API advances context with each call and sets
        // it back to 0 after the last.
        do {
            OM_uint32 ignored = 0;
            gss_buffer_desc message = GSS_C_EMPTY_BUFFER;
            if (GSS_ERROR(gss_display_status(&ignored, code, type, gss_mech_krb5, &context, &message)))
                return;
            if (message.length > 0)
                text.append(text.empty() ? "" : ": ").append(static_cast<const char*>(message.value), message.length);
            gss_release_buffer(&ignored, &message);
        } while (context != 0);
    };
    append(major, GSS_C_GSS_CODE);
    if (minor != 0)
        append(minor, GSS_C_MECH_CODE);
    return text;
}

// The GSS-API handles are pointers themselves, so unique_ptr can own them. The release call wants
// the address of a handle, which the by-value parameter provides; unique_ptr skips the deleter for
// a null handle.
struct CredentialRelease {
    void operator()(gss_cred_id_t credential) const
    {
        OM_uint32 ignored = 0;
        gss_release_cred(&ignored, &credential);
    }
};
struct NameRelease {
    void operator()(gss_name_t name) const
    {
        OM_uint32 ignored = 0;
        gss_release_name(&ignored, &name);
    }
};
struct ContextRelease {
    void operator()(gss_ctx_id_t context) const
    {
        OM_uint32 ignored = 0;
        gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    }
};
using Credential = std::unique_ptr<std::remove_pointer_t<gss_cred_id_t>, CredentialRelease>;
using Name = std::unique_ptr<std::remove_pointer_t<gss_name_t>, NameRelease>;
using Context = std::unique_ptr<std::remove_pointer_t<gss_ctx_id_t>, ContextRelease>;

}  // namespace

unsigned long VnPreferredScheme(unsigned long offered)
{
    // Bits outside kSchemeOrder are ignored, so an offer made up of only such bits gives 0.
    for (const unsigned long scheme : kSchemeOrder)
        if ((offered & scheme) != 0)
            return scheme;
    return 0;
}

unsigned long VnPasswordScheme(unsigned long offered)
{
    // This result is a mask of several bits, not one scheme; VnSchemeName would call it "none".
    if (offered == 0)
        return CURLAUTH_ANY & ~CURLAUTH_NEGOTIATE;
    return VnPreferredScheme(offered & ~CURLAUTH_NEGOTIATE);
}

const char* VnSchemeName(unsigned long scheme)
{
    switch (scheme) {
    case CURLAUTH_NEGOTIATE: return "Negotiate";
    case CURLAUTH_NTLM: return "NTLM";
    case CURLAUTH_DIGEST: return "Digest";
    case CURLAUTH_BASIC: return "Basic";
    default: return "none";
    }
}

std::string VnProxyHost(const std::string& proxy)
{
    std::string host = proxy;
    if (const std::size_t scheme = host.find("://"); scheme != std::string::npos)
        host.erase(0, scheme + 3);
    // The last '@' counts, so a password that itself contains '@' is dropped whole.
    if (const std::size_t at = host.rfind('@'); at != std::string::npos)
        host.erase(0, at + 1);
    if (!host.empty() && host.front() == '[') {
        // In "[::1]:3128" the bracket closes at index 4, so 3 characters from index 1 give "::1".
        // Without a closing bracket, everything after '[' is returned.
        const std::size_t close = host.find(']');
        return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    return host.substr(0, host.find_first_of(":/"));
}

std::string VnNegotiateUnavailableReason(const std::string& host)
{
    OM_uint32 minor = 0;
    gss_cred_id_t rawCredential = GSS_C_NO_CREDENTIAL;
    OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE,
                                       &rawCredential, nullptr, nullptr);
    if (GSS_ERROR(major))
        return StatusText(major, minor);
    const Credential credential(rawCredential);

    // The service name curl asks for: "HTTP" at the host as given.
    const std::string service = "HTTP@" + host;
    gss_buffer_desc serviceText {service.size(), const_cast<char*>(service.data())};
    gss_name_t rawName = GSS_C_NO_NAME;
    major = gss_import_name(&minor, &serviceText, GSS_C_NT_HOSTBASED_SERVICE, &rawName);
    if (GSS_ERROR(major))
        return StatusText(major, minor);
    const Name name(rawName);

    gss_ctx_id_t rawContext = GSS_C_NO_CONTEXT;
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    // This step needs the service ticket, so a missing one shows up here. A continue-needed status
    // is no error to GSS_ERROR and counts as available.
    major = gss_init_sec_context(&minor, credential.get(), &rawContext, name.get(), gss_mech_krb5, 0, GSS_C_INDEFINITE,
                                 GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
    const Context context(rawContext);
    // The release gets its own status variable, so minor still belongs to the call above when
    // StatusText reads it.
    OM_uint32 ignored = 0;
    gss_release_buffer(&ignored, &token);
    return GSS_ERROR(major) ? StatusText(major, minor) : std::string();
}

CURLcode VnUseNegotiate(CURL* transfer, bool proxy)
{
    const CURLcode code = curl_easy_setopt(transfer, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH,
                                           static_cast<unsigned long>(CURLAUTH_NEGOTIATE));
    // The empty user name and password are set only once curl has accepted the scheme.
    return code != CURLE_OK ? code : curl_easy_setopt(transfer, proxy ? CURLOPT_PROXYUSERPWD : CURLOPT_USERPWD, ":");
}

void VnLogNegotiatePassedOver(const char* method, const std::string& peer, const std::string& reason,
                              unsigned long nextScheme)
{
    // 0 is handled here because VnSchemeName would turn it into "none".
    const std::string next = nextScheme != 0 ? std::string("next scheme: ") + VnSchemeName(nextScheme)
                                             : std::string("no other scheme offered");
    const std::string message = "Negotiate was passed over for " + peer + " (" + reason + "); " + next + ".";
    LogMessage(VN_LOG_WARNING, method, message.c_str());
}

void VnLogSchemeServed(const char* method, const std::string& peer, unsigned long scheme)
{
    const std::string message = std::string("Authenticated to ") + peer + " with " + VnSchemeName(scheme) + ".";
    LogMessage(VN_LOG_INFO, method, message.c_str());
}
