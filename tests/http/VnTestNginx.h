// An nginx started by the test on 127.0.0.1 with certificates made by openssl at test time:
// one HTTPS server per certificate kind and one plain HTTP server.
#pragma once

#include "tests/http/VnTestOrigins.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// POSIX leaves this declaration to the program. posix_spawn below hands the test's own environment
// to nginx through it.
extern char** environ;

// The constructor does all the work in a fixed order: certificates, ports, configuration, start. A
// failed openssl command or start does not throw but leaves Running() false, so users check that
// first. The destructor stops the server and removes its folder.
class VnTestNginx {
public:
    enum Kind { Valid, Expired, WrongName, UnknownAuthority };

    VnTestNginx()
    {
        char pattern[] = "/tmp/vn-nginx-XXXXXX";
        m_folder = ::mkdtemp(pattern);
        MakeCertificates();
        // All five ports must be known before the configuration is written, because the servers'
        // redirects name each other's ports.
        for (Kind kind : {Valid, Expired, WrongName, UnknownAuthority})
            m_ports[kind] = VnRefusedPort();
        m_plainPort = VnRefusedPort();
        WriteConfiguration();
        Start();
    }
    ~VnTestNginx()
    {
        // m_pid is -1 unless nginx was started, and kill with -1 would signal every process the
        // user may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // Waiting reaps the child and makes sure nginx has ended before its folder is deleted.
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        std::system(("rm -rf '" + m_folder + "'").c_str());
    }

    // The path must begin with a slash, since it directly follows the port.
    std::string Url(Kind kind, const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(m_ports.at(kind)) + path;
    }
    std::string PlainUrl(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_plainPort) + path;
    }
    std::string CaFile() const { return m_folder + "/ca.crt"; }
    bool Running() const { return m_running; }

private:
    // Runs inside the folder, so the commands can use bare file names. True only if the command
    // exits with 0; its output is dropped.
    bool Run(const std::string& command) { return std::system(("cd '" + m_folder + "' && " + command + " >/dev/null 2>&1").c_str()) == 0; }

    void MakeCertificates()
    {
        // -nodes leaves the keys without a passphrase, so neither openssl nor nginx stops to ask
        // for one.
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        // The tests connect by address, so the IP entry is what makes the good certificates match.
        std::ofstream(m_folder + "/good.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        std::ofstream(m_folder + "/wrong.ext") << "subjectAltName=DNS:wrong.example\n";
        // Creates an empty file: "openssl ca" expects its database to exist.
        std::ofstream(m_folder + "/index.txt");
        std::ofstream(m_folder + "/serial") << "1000\n";
        std::ofstream(m_folder + "/ca.cnf") << "[ca]\ndefault_ca=test\n[test]\ndir=.\ndatabase=index.txt\nnew_certs_dir=.\n"
                                               "serial=serial\ndefault_md=sha256\npolicy=any\n[any]\ncommonName=supplied\n";
        // The CA comes first because later steps sign with its key, and the chain stops at the
        // first failure. Expired goes through "openssl ca", which takes explicit start and end
        // dates; it is the reason for ca.cnf, index.txt and serial.
        m_made = Run("openssl req -x509 " + key + " -keyout ca.key -out ca.crt -days 30 -subj '/CN=Vn Test CA'") &&
                 Run("openssl req " + key + " -keyout valid.key -out valid.csr -subj '/CN=localhost'") &&
                 Run("openssl x509 -req -in valid.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile good.ext -out valid.crt") &&
                 Run("openssl req " + key + " -keyout wrong.key -out wrong.csr -subj '/CN=wrong.example'") &&
                 Run("openssl x509 -req -in wrong.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile wrong.ext -out wrong.crt") &&
                 Run("openssl req " + key + " -keyout expired.key -out expired.csr -subj '/CN=localhost'") &&
                 Run("openssl ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -in expired.csr -out expired.crt -notext "
                     "-startdate 20200101000000Z -enddate 20200201000000Z -extfile good.ext") &&
                 Run("openssl req -x509 " + key + " -keyout unknown.key -out unknown.crt -days 30 -subj '/CN=localhost' "
                     "-addext subjectAltName=IP:127.0.0.1");
    }

    // "/to-valid", "/to-expired" ... redirect to the start page of that origin.
    std::string RedirectsToEachSecureOrigin(const std::map<Kind, std::string>& names)
    {
        std::string locations;
        for (const auto& [kind, name] : names)
            locations += "    location = /to-" + name + " { return 302 https://127.0.0.1:" + std::to_string(m_ports[kind]) + "/; }\n";
        return locations;
    }

    void WriteConfiguration()
    {
        // These names must match the .crt and .key files made above, and they also form the "/to-"
        // paths.
        const std::map<Kind, std::string> names {{Valid, "valid"}, {Expired, "expired"}, {WrongName, "wrong"}, {UnknownAuthority, "unknown"}};
        std::ofstream conf(m_folder + "/nginx.conf");
        // Without a daemon or a master process, the spawned process is the server itself, so a
        // signal to m_pid reaches it.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << m_folder << "/nginx.pid;\n"
             << "error_log " << m_folder << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
        // Keeps the temporary folders inside the test's own folder, so nginx needs no rights to
        // the system's.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << temp << "_temp_path " << m_folder << "/" << temp << ";\n";
        // An exact "location =" wins over the "/" prefix, so the redirects work although "/"
        // answers the remaining paths.
        for (const auto& [kind, name] : names) {
            conf << "  server {\n    listen 127.0.0.1:" << m_ports[kind] << " ssl;\n"
                 << "    ssl_certificate " << m_folder << "/" << name << ".crt;\n"
                 << "    ssl_certificate_key " << m_folder << "/" << name << ".key;\n"
                 << "    location = /to-plain { return 302 http://127.0.0.1:" << m_plainPort << "/plain; }\n"
                 << RedirectsToEachSecureOrigin(names)
                 << "    location / { return 200 \"secure ok\"; }\n  }\n";
        }
        conf << "  server {\n    listen 127.0.0.1:" << m_plainPort << ";\n"
             << "    location = /to-secure { return 302 https://127.0.0.1:" << m_ports[Valid] << "/secure; }\n"
             << "    location / { return 200 \"plain ok\"; }\n  }\n}\n";
    }

    void Start()
    {
        if (!m_made)
            return;
        const std::string conf = m_folder + "/nginx.conf";
        const std::string error = m_folder + "/error.log";
        std::vector<std::string> args {"nginx", "-p", m_folder, "-c", conf, "-e", error};
        // Points into the strings of args, which therefore must not change until posix_spawn
        // returns.
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&m_pid, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
            return;
        }
        // Ready once every port accepts.
        for (int round = 0; round < 2000 && !m_running; ++round) {
            m_running = true;
            for (int port : {m_ports[Valid], m_ports[Expired], m_ports[WrongName], m_ports[UnknownAuthority], m_plainPort})
                m_running = m_running && Accepts(port);
            if (!m_running)
                ::usleep(5000);
        }
    }

    static bool Accepts(int port)
    {
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        // A refused connection is the normal answer while nginx is still starting.
        const bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        return connected;
    }

    std::string m_folder;
    bool m_made = false;
    bool m_running = false;
    std::map<Kind, int> m_ports;
    int m_plainPort = 0;
    pid_t m_pid = -1;
};
