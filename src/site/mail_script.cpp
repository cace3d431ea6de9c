/*
 * Builds the text of a PHP script that answers form posts by sending mail. mail_script writes
 * three assignments, $to, $site and $host, and appends a fixed body that reads them, so they must
 * come first. Each value passes through php_quoted, and the host is first cut out of the
 * configured address by site_host. That host serves twice in the script: as the domain of the From
 * address and as the host a shared link must match. When it is empty, From falls back to
 * "website@site" and the share branch sends nothing.
 */
#include "site/mail_script.hpp"

#include "common/text.hpp"

namespace ardeno::site {

namespace {

// Everything after the three baked-in values. Every field is read as a string or not at all (PHP
// hands over arrays for "name[]=..."), and only checked addresses reach a header.
constexpr std::string_view kScriptBody = R"PHP(
if (($_SERVER['REQUEST_METHOD'] ?? '') !== 'POST') {
    http_response_code(405);
    exit;
}

function field($key) {
    $v = $_POST[$key] ?? '';
    return is_string($v) ? trim($v, " \t\n\r\0\x0B") : '';
}

function bare_host($h) {
    $h = strtolower((string)$h);
    return strncmp($h, 'www.', 4) === 0 ? substr($h, 4) : $h;
}

function one_line($text) {
    return str_replace(["\r", "\n", "\0"], ' ', $text);
}

$from = 'From: website@' . ($host !== '' ? $host : 'site');
$ok = false;

if (($_POST['kind'] ?? '') === 'share') {
    $dest = field('to');
    $msg = field('msg');
    $url = field('url');
    $cap = field('cap');
    $link_ok = $host !== ''
        && filter_var($url, FILTER_VALIDATE_URL) !== false
        && strncasecmp($url, 'http', 4) === 0
        && bare_host(parse_url($url, PHP_URL_HOST)) === bare_host($host);
    if (filter_var($dest, FILTER_VALIDATE_EMAIL) !== false && $link_ok
        && strlen($msg) < 2000 && strlen($cap) < 2000) {
        $subject = 'Photo from ' . one_line($site);
        $body = ($msg !== '' ? $msg . "\n\n" : '') . ($cap !== '' ? $cap . "\n\n" : '') . $url
            . "\n\n--\nShared via " . $site;
        $ok = @mail($dest, $subject, $body, $from . "\r\n" . 'Reply-To: ' . $to);
    }
} else {
    $name = field('name');
    $email = field('email');
    $message = field('message');
    if ($name !== '' && $message !== '' && filter_var($email, FILTER_VALIDATE_EMAIL) !== false
        && strlen($message) < 10000) {
        $subject = 'Website enquiry from ' . one_line($name);
        $body = $message . "\n\nFrom: " . $name . ' <' . $email . '>';
        $ok = @mail($to, $subject, $body, $from . "\r\n" . 'Reply-To: ' . $email);
    }
}

header('Content-Type: application/json');
echo $ok ? '{"ok":true}' : '{"ok":false}';
)PHP";

// Upper-case letters fail this test, so the text must be lower-cased before it is filtered.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

std::string site_host(std::string_view site_url) {
  std::string_view s = is_valid_utf8(site_url) ? trim_unicode(site_url) : site_url;
  if (auto scheme = s.find("://"); scheme != std::string_view::npos)
    s.remove_prefix(scheme + 3);
  else if (s.starts_with("//"))
    s.remove_prefix(2);
  s = s.substr(0, s.find_first_of("/?#"));
  // The user part must go before the cut at ":", since "u:p@" holds a colon of its own.
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  s = s.substr(0, s.find(':'));
  std::string host;
  for (char c : ascii_lower(s))
    if (host_char(c)) host += c;
  return host;
}

std::string php_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Apostrophes go too: the owner's address and the site title reach mail headers, where a quote
    // only ever causes trouble, and without them no quote needs escaping.
    if (c == '\r' || c == '\n' || c == '\0' || c == '\'') continue;
    // Without the doubling, a text ending in a backslash would escape the closing quote and run
    // the literal on into the script.
    if (c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string mail_script(const SiteConfig& c) {
  std::string out = "<?php\n// The contact form and photo share mail of this site, written by its site build.\n";
  out += "$to = " + php_quoted(c.contact_email) + ";\n";
  out += "$site = " + php_quoted(c.site_title) + ";\n";
  out += "$host = " + php_quoted(site_host(c.site_url)) + ";\n";
  out += kScriptBody;
  return out;
}

}  // namespace ardeno::site
