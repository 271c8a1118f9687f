// The fixed texts that /etc/named.conf and /etc/rndc.conf are made of.
//
// named runs as a forward-only cache on the loopback addresses, with an rndc
// control channel on port 953. Both files carry the same HMAC-MD5 key so
// that rndc on the switch can reach named. The key's secret is a setting
// (rndc_secret()), so the key block is built when it is written; every other
// text is constant and is written unchanged through "%s", except the
// forwarders text, which is a format taking the forwarders list.
#ifndef VASKEL_RESOLVER_NAMED_CONF_TEXTS_H_
#define VASKEL_RESOLVER_NAMED_CONF_TEXTS_H_

#include <string>

namespace named_text {

// The options block, opened by kOptionsHead and kForwarders and closed by
// kBlockClose after the listen lines.
constexpr const char kOptionsHead[] =
    "options {\n"
    "   directory \"/var/named\";\n"
    "   pid-file \"/var/named/named.pid\";\n";
// A format: its one %s is the cache size, when one is set.
constexpr const char kMaxCacheSize[] = "   max-cache-size %s;\n";
constexpr const char kListenV4[] = "    listen-on { 127.0.0.1; };\n";
constexpr const char kListenV6[] = "    listen-on-v6 { ::1; };\n";
// A format: its one %s is the forwarders list.
constexpr const char kForwarders[] =
    "   forward only;\n"
    "   forwarders {\n"
    "                %s\n"
    "   };\n";
constexpr const char kBlockClose[] = "};\n";

// The control channels, one per enabled family.
constexpr const char kControlsHead[] = "controls {\n";
constexpr const char kControlV4[] =
    "       inet 127.0.0.1 port 953\n"
    "           allow { 127.0.0.1; } keys { rndc-key; };\n";
constexpr const char kControlV6[] =
    "       inet ::1 port 953\n"
    "           allow { ::1; } keys { rndc-key; };\n";

// rndc's own options: the first part of /etc/rndc.conf.
constexpr const char kRndcOptions[] =
    "options {\n"
    "       default-server  locserver;\n"
    "       default-key     rndc-key;\n"
    "};\n"
    "server locserver {\n"
    "       key         rndc-key;\n"
    "       addresses   {127.0.0.1; ::1;};\n"
    "};\n";

// The zones named serves itself; their files live in /var/named, where
// "localhost" is the link activation points at the zone of the enabled
// families.
constexpr const char kReverseZoneV4[] =
    "zone \"0.0.127.in-addr.arpa\" {\n"
    "   type master;\n"
    "   file \"localhost.v4.reverse\";\n"
    "   allow-update {\"none\";};\n"
    "   allow-transfer {\"none\";};\n"
    "};\n";
constexpr const char kReverseZoneV6[] =
    "zone \"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa.\"   {\n"
    "   type master;\n"
    "   file \"localhost.v6.reverse\";\n"
    "   allow-update {\"none\";};\n"
    "   allow-transfer {\"none\";};\n"
    "};\n";
constexpr const char kLocalhostZone[] =
    "zone \"localhost\"   {\n"
    "   type master;\n"
    "   file \"localhost\";\n"
    "   allow-update {\"none\";};\n"
    "   allow-transfer {\"none\";};\n"
    "};\n";

}  // namespace named_text

// The first text of /etc/rndc.conf.
const char* rndc_options_text();
// The "key rndc-key" block with the current rndc_secret(): the last text of
// /etc/rndc.conf and part of /etc/named.conf.
std::string rndc_key_block();

#endif  // VASKEL_RESOLVER_NAMED_CONF_TEXTS_H_
