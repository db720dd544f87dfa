// The fixed texts the client writes: the sample profile, the up and down
// scripts and the log rotation rule.
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "vyrclient/pkg/vyr/openvpn/openvpn.hpp"

namespace openvpn {

namespace {

std::mutex reporterMu;
std::string reporterOverride;

// A text as one shell word in single quotes.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// openvpn hands its scripts only its own variables: the scripts name every
// program by absolute path and carry the seam's variables of this process.
std::string scriptPrologue() {
  std::string out = "#!/bin/bash\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n";
  for (const char* name : {"VYR_ROOT", "VYR_ORIGINS", "VYR_BIN_DIR", "VYR_TIME_SCALE"}) {
    const char* v = std::getenv(name);
    if (v && *v) out += std::string("export ") + name + "=" + shellQuote(v) + "\n";
  }
  // Only well-formed values reach the JSON text and the ip command.
  out +=
      "ipv4() { [[ \"$1\" =~ ^([0-9]{1,3}\\.){3}[0-9]{1,3}$ ]] && printf '%s' \"$1\"; }\n"
      "ifname() { [[ \"$1\" =~ ^[A-Za-z0-9_.:-]{1,15}$ && \"$1\" != . && \"$1\" != .. ]] && printf '%s' \"$1\"; }\n"
      "d=\"$(ifname \"$dev\")\"\n";
  return out;
}

}  // namespace

void SetReporterProgram(std::string path) {
  std::lock_guard lk(reporterMu);
  reporterOverride = std::move(path);
}

std::string ReporterProgram() {
  {
    std::lock_guard lk(reporterMu);
    if (!reporterOverride.empty()) return reporterOverride;
  }
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "vyrclientd";
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string SampleProfileText() {
  return "client\n"
         "dev tun\n"
         "proto tcp\n"
         ";proto udp\n"
         "remote my-server-1 1194\n"
         "resolv-retry infinite\n"
         "nobind\n"
         "persist-key\n"
         "persist-tun\n"
         "remote-cert-tls server\n"
         "script-security 1\n"
         "comp-lzo\n"
         "verb 3\n"
         "<ca>\n"
         "-----BEGIN CERTIFICATE-----\n"
         "# paste the content of ca.crt here\n"
         "-----END CERTIFICATE-----\n"
         "</ca>\n"
         "<cert>\n"
         "-----BEGIN CERTIFICATE-----\n"
         "# paste the content of client1.crt here\n"
         "-----END CERTIFICATE-----\n"
         "</cert>\n"
         "<key>\n"
         "-----BEGIN PRIVATE KEY-----\n"
         "# paste the content of client1.key here\n"
         "-----END PRIVATE KEY-----\n"
         "</key>\n"
         "key-direction 1\n"
         "<tls-auth>\n"
         "-----BEGIN OpenVPN Static key V1-----\n"
         "# paste the content of ta.key here\n"
         "-----END OpenVPN Static key V1-----\n"
         "</tls-auth>\n";
}

std::string UpScriptText(std::string_view reporter, std::string_view ip) {
  return scriptPrologue() +
         "gw=\"${route_gateway_1:-$route_vpn_gateway}\"\n"
         "json=\"{\\\"network\\\":{\\\"netmask\\\":\\\"$(ipv4 \"$route_netmask_1\")\\\","
         "\\\"gateway\\\":\\\"$(ipv4 \"$gw\")\\\"},\\\"dev\\\":\\\"$d\\\",\\\"connected\\\":true}\"\n"
         "[ -n \"$d\" ] && " + shellQuote(ip) + " link set dev \"$d\" up\n" +
         shellQuote(reporter) + " report -d \"$json\"\n"
         "exit 0\n";
}

std::string DownScriptText(std::string_view reporter, std::string_view ip) {
  return scriptPrologue() + shellQuote(reporter) +
         " report -d "
         "'{\"network\":{\"netmask\":\"\",\"gateway\":\"\",\"remoteIp\":\"\",\"localIp\":\"\"},\"connected\":false}'\n"
         "[ -n \"$d\" ] || exit 0\n"
         "found=\n"
         "while IFS= read -r line; do l=\"${line#\"${line%%[! ]*}\"}\"; [ \"${l%%:*}\" = \"$d\" ] && found=1; "
         "done < /proc/net/dev\n"
         "[ -n \"$found\" ] || exit 0\n" +
         shellQuote(ip) + " link set dev \"$d\" down\n"
         "exit 0\n";
}

std::string RotateRuleText(std::string_view logPath) {
  return "su root root\n" + std::string(logPath) +
         " {\n\trotate 2\n\tsize 5M\n\tcopytruncate\n\tmissingok\n\tnotifempty\n}\n";
}

}  // namespace openvpn
