/*
 * Vets an address that a page wants opened and passes the result to the desktop. The command reads
 * its arguments, runs the address through openable_address and gives the launcher only the string
 * that comes back. Web addresses are parsed, and their host is reduced to a plain ASCII form and
 * written back where it changed. Mail and telephone addresses keep their text apart from the
 * scheme, once the query has been searched for attachment parameters. A refusal ends the path
 * before the launcher is called, and no state is kept between calls.
 */
#include "framework/addons/shell/shell_addon.h"

#include <gio/gio.h>
#include <idn2.h>

#include <cctype>
#include <memory>

#include <fmt/format.h>

#include "framework/addons/http/allow_list.h"
#include "framework/curl_library.h"

namespace tovra::addons::shell {

namespace {

// Capitals and an empty host fail. plain_host runs this twice, on the host as parsed and again on
// the converted name, so a conversion that yields other characters is refused too.
bool is_ldh_host(std::string_view host) {
  if (host.empty()) return false;
  for (unsigned char c : host)
    if (!(std::islower(c) || std::isdigit(c) || c == '-' || c == '.')) return false;
  return true;
}

// The host in the plain form that every program shows alike: letters, digits, hyphens and dots
// (an internationalised name as its xn-- form), or an IP literal. Anything else, such as
// invisible or direction-changing characters that make one name look like another, is refused.
std::optional<std::string> plain_host(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host;  // IPv6, checked by the parser
  if (is_ldh_host(host)) return host;
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  // An ASCII host that failed the test above, such as my_host with its underscore, has no other
  // form to convert to.
  if (ascii) return std::nullopt;
  // IDNA2008 proper: characters that it does not allow in names are refused, not mapped away.
  char* converted = nullptr;
  // For example, bücher.example becomes xn--bcher-kva.example.
  int rc = idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NO_TR46);
  std::unique_ptr<char, void (*)(void*)> owned(converted, idn2_free);
  if (rc != IDN2_OK || !converted || !is_ldh_host(converted)) return std::nullopt;
  return std::string(converted);
}

std::optional<std::string> with_host(std::string_view address, const std::string& host) {
  CURLU* u = tovra::curl::api().url();
  std::unique_ptr<CURLU, void (*)(CURLU*)> owned(u, tovra::curl::api().url_cleanup);
  std::string text(address);
  char* out = nullptr;
  // The order matters: the whole address is set first, then its host is replaced, then the text is
  // read back. Any failure gives nullopt, and `owned` releases the handle on each way out.
  if (!u || tovra::curl::api().url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      tovra::curl::api().url_set(u, CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK ||
      tovra::curl::api().url_get(u, CURLUPART_URL, &out, 0) != CURLUE_OK)
    return std::nullopt;
  std::string result(out);
  tovra::curl::api().free(out);
  return result;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a percent sign with two hex digits after it is decoded: %41 gives 4 * 16 + 1 = 65, the
    // letter A. A malformed sequence such as %4z is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Mail programs attach the files that "attach" or "attachment" name: a page could send the
// user's files away in a mail the user only glances at. Names are compared as a mail program
// would read them, decoded and in any letter case, wherever a parameter may start.
bool names_an_attachment(std::string_view query) {
  // Decoding twice also uncovers a name that was encoded twice: %2561ttach becomes %61ttach, then
  // attach.
  std::string text = percent_decoded(percent_decoded(query));
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view name : {"attach", "attachment"}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      size_t before = at;
      while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1]))) --before;
      // A hit counts only at the start of a parameter and with an equals sign behind it, spaces
      // aside. In "?reattach=x" the letter before the hit rules it out. In "?attachment=x" the
      // shorter name is followed by "m", so it takes the longer name to match.
      bool starts = before == 0 || text[before - 1] == '&' || text[before - 1] == ';' || text[before - 1] == '?';
      size_t after = at + name.size();
      while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
      if (starts && after < text.size() && text[after] == '=') return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> openable_address(std::string_view address) {
  auto refuse = [&](std::string_view why) { return fail(fmt::format("refusing to open {}: {}", address, why)); };
  for (unsigned char c : address)
    if (c < 0x20 || c == 0x7f || c == ' ') return refuse("the address holds spaces or control characters");
  auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return refuse("only web, mail and telephone addresses are opened");
  std::string scheme(address.substr(0, colon));
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https") {
    auto parsed = http::parse_url(address);
    // The parser's success is not enough: the text must also have "://" right after the scheme, so
    // "http:name" is refused.
    if (!parsed || parsed->host.empty() || !address.substr(colon).starts_with("://"))
      return refuse("not a valid web address");
    auto host = plain_host(parsed->host);
    if (!host) return refuse("the host name is not a plain name");
    if (*host == parsed->host) return parsed->normalized;
    auto rebuilt = with_host(parsed->normalized, *host);
    if (!rebuilt) return refuse("not a valid web address");
    return *rebuilt;
  }
  if (scheme == "mailto" || scheme == "tel") {
    auto rest = address.substr(colon + 1);
    if (rest.empty() || rest.starts_with('/')) return refuse("not a valid mail or telephone address");
    // The query is passed with its question mark, which is how the first parameter is recognised
    // as a start.
    if (auto query = rest.find('?'); query != std::string_view::npos && names_an_attachment(rest.substr(query)))
      return refuse("mail addresses may not attach files");
    // The scheme comes out in lower case and the rest unchanged: "TEL:123" becomes "tel:123".
    return scheme + ":" + std::string(rest);
  }
  return refuse("only web, mail and telephone addresses are opened");
}

Result<void> launch_default(const std::string& address) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) {
    // The message is copied before the error that owns it is freed.
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(fmt::format("could not open {}: {}", address, text));
  }
  return {};
}

void register_shell(App& app, Launcher launcher) {
  register_commands(app, "shell", {{"open", answering_async([launcher](const Invocation& inv) -> Result<OrderedJson> {
                                      auto path = inv.arg<std::string>("path");
                                      if (!path) return fail(path.error());
                                      auto with = inv.opt_arg<std::string>("with");
                                      if (!with) return fail(with.error());
                                      if (*with) return fail("opening with a chosen program is not allowed");
                                      auto address = openable_address(*path);
                                      if (!address) return fail(address.error());
                                      if (auto done = launcher(*address); !done) return fail(done.error());
                                      return OrderedJson(nullptr);
                                    })}});
}

}  // namespace tovra::addons::shell
