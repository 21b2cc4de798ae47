// The hub's side of a call, through libcurl, as the hub software's call-out
// scripts expect it. FTP: the login is the node's ID at the hub, the reply is
// stored as <ID>.rep and the packet retrieved as <ID>.qwk; the hub builds the
// packet when it is asked for, answers 550 "No QWK packet created" when there
// is nothing new, and deletes it once the transfer has completed. HTTP: one
// URL (qwk.ssjs) with basic authentication takes the reply as the body of a
// POST, gives the packet to a GET (204: none), and is told of its arrival with
// POST ?received=<bytes>, which is what makes it count as delivered.
//
// Map (doc/DESIGN.md): the transfers of lobrax-call (a tool); libcurl and the platform.
#include "lobrax_call.h"

#include "os.h"
#include "umess.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <string>
#include <strings.h>
#include <vector>

namespace {

enum { FTP, HTTP };

struct hub_setup {
    int kind = FTP;
    bool tls = false;   // ftps:// (explicit TLS) or https://
    std::string shown;  // the address as configured, for messages
    std::string base;   // FTP: the directory's URL, ending in '/'; HTTP: the script's URL
    std::string host;   // host[:port], for messages
    long timeout = 300; // seconds
    int attempts = 3;
    int rounds = 5; // fetches (each imported before the next) in one call
    bool insecure = false;
    long deadline = 3600;                 // seconds for one transfer, all of it
    long minrate = 100;                   // bytes a second, over each HUBTIMEOUT; 0: none
    int64_t maxsize = int64_t(256) << 20; // bytes of one download
};

hub_setup HUB;
char PASSWORD[256]; // wiped by hub_close
bool curl_ready;
// The call's one handle, for every transfer: libcurl keeps its connection
// between them, so a call logs in to an FTP hub once (or again only when
// the connection was lost, or stood idle longer than libcurl keeps one).
CURL *HANDLE;

constexpr double BACKOFF_SECONDS = 2; // doubled after every failed attempt
constexpr double BACKOFF_MAX = 60;

// Why a transfer was stopped by our side: one of the bounds of the settings.
enum { GOES_ON, PAST_DEADLINE, TOO_SLOW, TOO_LARGE, LISTING_TOO_LARGE };

constexpr size_t MAX_LISTING = 1u << 20;
constexpr size_t MAX_ANSWER = 1024; // of an HTTP hub's page that says why not

// The state a transfer's callbacks share.
struct xfer {
    int fd = -1;                 // what is sent
    int out = -1;                // or where a fetched file goes, written through
    int64_t size = 0;            // bytes to send
    int64_t pos = 0;             // bytes read from fd or written to out
    std::string *text = nullptr; // a listing, instead of a file
    int io_errno = 0;            // a read or write of ours that failed
    std::string reply;           // the last answer line of the hub
    long http_status = 0;        // that of the last HTTP status line
    std::string answer;          // the body of an HTTP answer other than 200
    const char *label = "";      // the file, for the progress line
    double started = 0, last_shown = 0;
    double rate_from = 0;   // the start of the stretch the rate is judged over
    int64_t rate_bytes = 0; // the bytes moved when it started
    int stopped = GOES_ON;
    bool shown = false;
    char error[CURL_ERROR_SIZE] = "";
};

size_t on_read(char *buf, size_t size, size_t n, void *p) {
    auto *x = static_cast<xfer *>(p);
    long got = os_read_at(x->fd, buf, size * n, x->pos);
    if (got < 0) {
        x->io_errno = errno;
        return CURL_READFUNC_ABORT;
    }
    x->pos += got;
    return size_t(got);
}

// What the hub sends, at once into the file (a kill loses nothing that came),
// within HUBMAXSIZE. An HTTP hub's page that is no packet is kept apart.
size_t on_write(char *buf, size_t size, size_t n, void *p) {
    auto *x = static_cast<xfer *>(p);
    size_t len = size * n;
    if (x->text) {
        if (x->text->size() + len > MAX_LISTING) { // a listing, not a file store
            x->stopped = LISTING_TOO_LARGE;
            return 0;
        }
        x->text->append(buf, len);
        return len;
    }
    if (HUB.kind == HTTP && x->http_status != 200) {
        x->answer.append(buf, std::min(len, MAX_ANSWER - std::min(MAX_ANSWER, x->answer.size())));
        return len;
    }
    if (x->pos + int64_t(len) > HUB.maxsize) {
        x->stopped = TOO_LARGE;
        return 0;
    }
    if (!os_write_all(x->out, buf, len)) {
        x->io_errno = errno ? errno : EIO;
        return 0;
    }
    x->pos += int64_t(len);
    return len;
}

// Every answer line of an FTP hub, and the status line of an HTTP one.
size_t on_header(char *buf, size_t size, size_t n, void *p) {
    auto *x = static_cast<xfer *>(p);
    std::string line(buf, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    bool ftp_reply = line.size() >= 4 && isdigit((unsigned char)line[0]) && line[3] == ' ';
    bool http_status = line.rfind("HTTP/", 0) == 0;
    if (ftp_reply || http_status) x->reply = line;
    if (http_status) {
        size_t sp = line.find(' ');
        x->http_status = sp == std::string::npos ? 0 : atol(line.c_str() + sp + 1);
        x->answer.clear();
    }
    return size * n;
}

// The bounds of HUBDEADLINE and HUBMINRATE. The rate is judged over each
// stretch of HUBTIMEOUT seconds from the first byte on, until all is moved.
bool past_bounds(xfer *x, double now, curl_off_t done, curl_off_t total) {
    if (now - x->started > double(HUB.deadline)) {
        x->stopped = PAST_DEADLINE;
        return true;
    }
    if (HUB.minrate == 0 || done == 0 || (total > 0 && done >= total)) return false;
    if (x->rate_from == 0) {
        x->rate_from = now;
        x->rate_bytes = done;
        return false;
    }
    if (now - x->rate_from < double(HUB.timeout)) return false;
    if (done - x->rate_bytes < curl_off_t(HUB.minrate * HUB.timeout)) {
        x->stopped = TOO_SLOW;
        return true;
    }
    x->rate_from = now;
    x->rate_bytes = done;
    return false;
}

// On a terminal, once a transfer has taken more than a second, one line that
// is rewritten as it goes; elsewhere nothing.
int on_progress(void *p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                curl_off_t ulnow) {
    static const bool terminal = os_stdout_is_terminal();
    auto *x = static_cast<xfer *>(p);
    double now = os_seconds();
    curl_off_t done = ulnow ? ulnow : dlnow, total = ultotal ? ultotal : dltotal;
    if (past_bounds(x, now, done, total)) return 1;
    if (!terminal) return 0;
    if (now - x->started <= 1 || now - x->last_shown < 0.25) return 0;
    x->last_shown = now;
    x->shown = true;
    char pct[16] = "";
    if (total > 0) snprintf(pct, sizeof pct, " (%d%%)", int(100 * done / total));
    call_say("\r  %s: %lld of %lld bytes%s, %s   ", x->label, (long long)done, (long long)total,
             pct, call_rate(double(done), now - x->started).c_str());
    return 0;
}

// The handle, set up for one transfer; null, said in *why, when libcurl has none.
CURL *begin(const std::string &url, xfer *x, std::string *why) {
    CURL *c = HANDLE;
    if (!c) {
        *why = "libcurl could not start a transfer";
        return nullptr;
    }
    curl_easy_reset(c); // the options of the transfer before; the connection stays
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, HUB.kind == FTP ? "ftp" : "http,https");
    curl_easy_setopt(c, CURLOPT_USERNAME, hub_user);
    curl_easy_setopt(c, CURLOPT_PASSWORD, PASSWORD);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x->error);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, HUB.timeout);
    // A transfer that moves nothing for the timeout ends; a slow one goes on.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, HUB.timeout);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, x);
    if (HUB.kind == FTP) {
        // The hub builds the packet when it is asked for: that answer may take a while.
        curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, HUB.timeout);
        if (HUB.tls) curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    }
    if (HUB.insecure) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    x->started = x->last_shown = os_seconds();
    return c;
}

// Runs the transfer; the outcome's bytes, time and the hub's answer, and its
// code (FTP reply or HTTP status) into *code.
CURLcode perform(CURL *c, xfer *x, hub_outcome *o, long *code) {
    CURLcode rc = curl_easy_perform(c);
    *code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, code);
    // Nothing of libcurl's points at x, which is gone once this transfer is.
    curl_easy_reset(c);
    if (x->shown) call_say("\n");
    x->shown = false;
    o->seconds = os_seconds() - x->started;
    o->bytes = x->pos;
    o->reply = x->reply;
    return rc;
}

} // namespace

bool hub_transient_code(bool ftp, long code) {
    if (ftp) return code >= 400 && code < 500;
    return code >= 500 || code == 408 || code == 429;
}

namespace {

bool transient_code(long code) {
    return hub_transient_code(HUB.kind == FTP, code);
}

// Why one of our bounds stopped the transfer, naming its setting.
bool explain_stop(const xfer &x, hub_outcome *o) {
    std::string moved = std::to_string(x.pos) + " bytes";
    switch (x.stopped) {
    case PAST_DEADLINE:
        o->why = "the transfer was still going after HUBDEADLINE=" + std::to_string(HUB.deadline) +
                 " seconds (" + moved + " had come)";
        o->advice = "Call again later; for a slow line raise HUBDEADLINE.";
        return true;
    case TOO_SLOW:
        o->why = "the transfer moved fewer than HUBMINRATE=" + std::to_string(HUB.minrate) +
                 " bytes a second over " + std::to_string(HUB.timeout) + " seconds (" + moved +
                 " had come)";
        o->advice = "Call again later; for a slow line lower HUBMINRATE (0: no minimum).";
        return true;
    case TOO_LARGE:
        o->why = "the hub sent more than HUBMAXSIZE=" + std::to_string(HUB.maxsize) + " bytes";
        o->advice = "A packet that large is none the import takes: ask the hub's sysop, or "
                    "raise HUBMAXSIZE.";
        return true;
    case LISTING_TOO_LARGE:
        o->why = "the hub's listing of its directory is longer than " +
                 std::to_string(MAX_LISTING) + " bytes";
        o->advice = "Check HUBURL (it should name the node's own directory at the hub).";
        return true;
    }
    return false;
}

bool mentions(const std::string &text, const char *word) {
    return strcasestr(text.c_str(), word) != nullptr;
}

// The hub's words for an answer: its reply line, and an HTTP hub's page.
std::string hub_words(const xfer &x) {
    std::string page;
    for (char ch : x.answer)
        if (ch == '\n' || ch == '\r' || ch == '\t')
            page += page.empty() || page.back() == ' ' ? "" : " ";
        else if ((unsigned char)ch >= 32 && (unsigned char)ch < 127)
            page += ch;
    while (!page.empty() && page.back() == ' ') page.pop_back();
    if (page.size() > 200) page = page.substr(0, 200) + "...";
    if (page.empty()) return x.reply;
    return x.reply.empty() ? page : x.reply + ": " + page;
}

// A refused login, when it is one: a hub that takes logins over TLS only
// refuses a plain one, saying so, which is no wrong password.
bool explain_login(CURLcode rc, long code, const xfer &x, hub_outcome *o) {
    std::string answer = x.reply.empty() ? "" : " (" + x.reply + ")";
    bool login = rc == CURLE_LOGIN_DENIED || (HUB.kind == FTP && code == 530) ||
                 (HUB.kind == HTTP && (code == 401 || code == 403));
    if (!login) return false;
    if (HUB.kind == FTP && !HUB.tls && (mentions(x.reply, "TLS") || mentions(x.reply, "SSL"))) {
        o->why = "the hub takes a login over TLS only" + answer;
        o->advice = "Give HUBURL as an ftps:// address.";
    } else {
        o->why = "the hub refused the login of " + std::string(hub_user) + answer;
        o->advice = "Check HUBUSER and the password in " + call_shown_path(hub_passfile) + ".";
    }
    return true;
}

// Fills in why a transfer failed and what to do; true when trying again may help.
bool explain(CURLcode rc, long code, const xfer &x, hub_outcome *o) {
    std::string answer = x.reply.empty() ? "" : " (" + x.reply + ")";
    std::string detail = x.error[0] ? std::string(x.error) : curl_easy_strerror(rc);
    if (explain_stop(x, o) || explain_login(rc, code, x, o)) return false;
    if (x.io_errno) {
        o->why = std::string(x.text ? "reading the hub's listing" : x.label) + ": " +
                 strerror(x.io_errno);
        o->advice = "Free space in (or fix the permissions of) the start directory, then call "
                    "again.";
        return false;
    }
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
        o->why = "the host name in HUBURL is not known (" + detail + ")";
        o->advice = "Check HUBURL and the network, then call again.";
        return true;
    case CURLE_COULDNT_CONNECT:
        o->why = "no connection to " + HUB.host + " (" + detail + ")";
        o->advice = "Check HUBURL and that the hub is up, then call again.";
        return true;
    case CURLE_OPERATION_TIMEDOUT:
        o->why = "the hub did not answer, or the transfer stood still, for " +
                 std::to_string(HUB.timeout) + " seconds (" + detail + ")";
        o->advice = "Call again later; for a slow hub raise HUBTIMEOUT.";
        return true;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        o->why = "the hub's TLS certificate could not be verified (" + detail + ")";
        o->advice = "Install the certificate of the authority that signed the hub's certificate "
                    "in the system's store (update-ca-certificates), or ask the hub's sysop; "
                    "HUBINSECURE=YES turns the check off, so anyone between you and the hub can "
                    "read the password.";
        return false;
    case CURLE_USE_SSL_FAILED:
        o->why = "the hub does not offer TLS" + answer;
        o->advice = "Use an ftp:// address if the hub has no TLS, or ask its sysop.";
        return false;
    case CURLE_SSL_CONNECT_ERROR:
        o->why = "the TLS handshake with the hub failed (" + detail + ")";
        o->advice = "Check that HUBURL names the right scheme and port, then call again.";
        return true;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_CANT_GET_HOST:
        o->why = "the connection was lost after " + std::to_string(x.pos) + " bytes (" + detail +
                 ")" + answer;
        o->advice = "Call again: what the hub did not confirm is sent or fetched again whole.";
        return true;
    default:
        break;
    }
    if (code) {
        std::string words = hub_words(x);
        o->why = "the hub answered " + (words.empty() ? std::to_string(code) : words);
        o->advice = transient_code(code) ? "Call again later."
                                         : "Check HUBURL and HUBUSER; if they are right, ask "
                                           "the hub's sysop.";
        return transient_code(code);
    }
    o->why = detail;
    o->advice = "Call again; if it goes on, check HUBURL.";
    return false;
}

// Repeats attempt() while it fails in a way that trying again may mend, up to
// HUBRETRY attempts, waiting longer each time.
template <typename Attempt> hub_outcome with_retries(const char *what, Attempt attempt) {
    for (int n = 1;; n++) {
        bool again = false;
        hub_outcome o = attempt(&again);
        o.again = again;
        if (o.result != HUB_FAILED || !hub_try_again(n, what, o)) return o;
    }
}

std::string escaped(const std::string &name) {
    char *e = curl_easy_escape(nullptr, name.c_str(), int(name.size()));
    std::string r = e ? e : name;
    curl_free(e);
    return r;
}

bool iequal(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Where a file of the hub is, for messages.
std::string shown_file(const std::string &name) {
    return HUB.kind == FTP ? HUB.shown + name : HUB.shown;
}

std::string file_url(const std::string &name) {
    return HUB.kind == FTP ? HUB.base + escaped(name) : HUB.base;
}

// The hub's own answer that it has nothing new for us ("550 No QWK packet
// created (no new messages)"); any other 550 is a refusal.
bool nothing_new(const std::string &reply) {
    return reply.rfind("550", 0) == 0 &&
           (mentions(reply, "no qwk packet") || mentions(reply, "no new messages"));
}

// One try at fetching the hub's file into out.
hub_outcome fetch_once(const std::string &name, int out, const char *label, bool *again) {
    std::string url = file_url(name);
    hub_outcome o;
    o.where = shown_file(name);
    xfer x;
    x.out = out;
    x.label = label;
    CURL *c = begin(url, &x, &o.why);
    if (!c) return o;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    // No SIZE before RETR: the hub builds the packet when RETR asks for it,
    // and its answer to RETR is the one that says whether there is one.
    if (HUB.kind == FTP) curl_easy_setopt(c, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    long code;
    CURLcode rc = perform(c, &x, &o, &code);
    if (HUB.kind == FTP && rc == CURLE_OK && (code == 226 || code == 250)) {
        o.result = HUB_DONE;
    } else if (HUB.kind == HTTP && rc == CURLE_OK && code == 200) {
        o.result = HUB_DONE;
    } else if (HUB.kind == HTTP && rc == CURLE_OK && code == 204) {
        o.result = HUB_NOTHING;
    } else if (HUB.kind == FTP && x.pos == 0 && nothing_new(x.reply)) {
        o.result = HUB_NOTHING;
    } else {
        *again = explain(rc, code, x, &o);
        o.code = code;
    }
    return o;
}

// The names in the hub's FTP directory; false, with why in *o, when it cannot be listed.
bool ftp_names(std::vector<std::string> *names, hub_outcome *o) {
    std::string text;
    xfer x;
    x.text = &text;
    CURL *c = begin(HUB.base, &x, &o->why);
    if (!c) return false;
    curl_easy_setopt(c, CURLOPT_DIRLISTONLY, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
    long code;
    CURLcode rc = perform(c, &x, o, &code);
    if (rc != CURLE_OK) {
        o->where = HUB.shown;
        o->result = HUB_FAILED;
        o->again = explain(rc, code, x, o);
        o->why = "listing the hub's directory: " + o->why;
        return false;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(at, end - at);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        size_t slash = name.rfind('/');
        if (slash != std::string::npos) name = name.substr(slash + 1);
        if (!name.empty()) names->push_back(name);
        at = end + 1;
    }
    return true;
}

} // namespace

bool hub_parse_url(const char *url, hub_url_parts *out, std::string *problem) {
    CURLU *u = curl_url();
    if (!u || curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK) {
        if (u) curl_url_cleanup(u);
        *problem = "is not an address libcurl can read";
        return false;
    }
    auto part = [&](CURLUPart what) {
        char *v = nullptr;
        std::string r;
        if (curl_url_get(u, what, &v, 0) == CURLUE_OK && v) r = v;
        curl_free(v);
        return r;
    };
    std::string scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST),
                port = part(CURLUPART_PORT), path = part(CURLUPART_PATH),
                user = part(CURLUPART_USER), pass = part(CURLUPART_PASSWORD),
                query = part(CURLUPART_QUERY), fragment = part(CURLUPART_FRAGMENT);
    curl_url_cleanup(u);
    for (char &ch : scheme) ch = char(tolower((unsigned char)ch));
    if (!user.empty() || !pass.empty()) {
        *problem = "holds a user or password: give the user in HUBUSER and the password in "
                   "HUBPASSFILE only";
        return false;
    }
    if (scheme == "ftp" || scheme == "ftps") {
        out->ftp = true;
    } else if (scheme == "http" || scheme == "https") {
        out->ftp = false;
    } else {
        *problem = "must start with ftp://, ftps://, http:// or https://";
        return false;
    }
    if (host.empty()) {
        *problem = "names no host";
        return false;
    }
    if (!fragment.empty()) {
        *problem = "ends in a fragment (#" + fragment + "), which no hub takes: remove it";
        return false;
    }
    if (!query.empty() && out->ftp) {
        *problem = "holds a query (?" + query + "), which an FTP hub does not take: remove it";
        return false;
    }
    // An HTTP hub's script gets the query as it stands, and the confirmation
    // adds received=<bytes> to it.
    std::string asked = query.empty() ? "" : "?" + query;
    out->tls = scheme == "ftps" || scheme == "https";
    out->host = host + (port.empty() ? "" : ":" + port);
    if (path.empty()) path = "/";
    if (out->ftp) {
        // ftps:// is explicit TLS: a plain FTP connection that turns to TLS
        // before the login (libcurl's ftps:// would be implicit TLS).
        if (path.back() != '/') path += '/';
        out->base = "ftp://" + out->host + path;
    } else {
        // The hub's script, unless the address names one.
        if (path.back() == '/') path += "qwk.ssjs";
        out->base = scheme + "://" + out->host + path + asked;
    }
    out->shown = scheme + "://" + out->host + path + (!out->ftp ? asked : "");
    return true;
}

namespace {

bool refuse(const char *key, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool refuse(const char *key, const char *fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    call_say("\n%s in %s.CFG %s\n\n", key, host_id, buf);
    return false;
}

// The password: the file's first line, refused unless it is a plain file
// only its owner may use.
bool read_password() {
    int64_t size = 0;
    unsigned mode = 0;
    std::string file = call_shown_path(hub_passfile);
    const char *pf = file.c_str();
    int fd = os_open_read(hub_passfile, &size, &mode);
    if (fd < 0 && errno == EISDIR)
        return refuse("HUBPASSFILE",
                      "names %s, which is not a plain file (a directory, a FIFO or a device), "
                      "so it is not read.",
                      pf);
    if (fd < 0)
        return refuse("HUBPASSFILE", "names %s, which cannot be read: %s.", pf, strerror(errno));
    if (mode & 077) {
        os_close_fd(fd);
        return refuse("HUBPASSFILE",
                      "names %s, which others may read (mode %04o), so it is not used. Make it "
                      "the owner's alone (chmod 600 %s) and call again.",
                      pf, mode, pf);
    }
    long n = os_read_at(fd, PASSWORD, sizeof PASSWORD - 1, 0);
    int e = errno;
    os_close_fd(fd);
    if (n < 0) return refuse("HUBPASSFILE", "names %s: %s.", pf, strerror(e));
    PASSWORD[n] = '\0';
    size_t len = strcspn(PASSWORD, "\r\n");
    if (len == sizeof PASSWORD - 1)
        return refuse("HUBPASSFILE", "names %s, whose first line is longer than %zu characters.",
                      pf, sizeof PASSWORD - 2);
    PASSWORD[len] = '\0';
    if (!PASSWORD[0])
        return refuse("HUBPASSFILE", "names %s, which holds no password on its first line.", pf);
    return true;
}

} // namespace

void call_say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

std::string call_shown_path(const std::string &path) {
    std::string p = path;
    std::replace(p.begin(), p.end(), '\\', '/');
    return p;
}

std::string call_rate(double bytes, double seconds) {
    double r = bytes / (seconds > 0.001 ? seconds : 0.001);
    char buf[32];
    if (r >= 1e6)
        snprintf(buf, sizeof buf, "%.1f MB/s", r / 1e6);
    else if (r >= 1e3)
        snprintf(buf, sizeof buf, "%.1f KB/s", r / 1e3);
    else
        snprintf(buf, sizeof buf, "%.0f B/s", r);
    return buf;
}

int hub_rounds_at_most() {
    return HUB.rounds;
}

const std::string &hub_address() {
    return HUB.shown;
}

std::string hub_name(const char *ext) {
    return std::string(host_id) + ext;
}

bool hub_open() {
    std::string problem;
    if (!hub_url[0])
        return refuse("HUBURL", "is missing: give the hub's address, e.g. "
                                "HUBURL=ftp://hub.example.net/ (see lobrax-call(1)).");
    hub_url_parts url;
    if (!hub_parse_url(hub_url, &url, &problem)) return refuse("HUBURL", "%s.", problem.c_str());
    HUB.kind = url.ftp ? FTP : HTTP;
    HUB.tls = url.tls;
    HUB.base = url.base;
    HUB.host = url.host;
    HUB.shown = url.shown;
    if (!hub_user[0])
        return refuse("HUBUSER", "is missing: give the node's ID at the hub (its login).");
    if (!hub_passfile[0])
        return refuse("HUBPASSFILE", "is missing: name a file that holds the hub password, "
                                     "readable by its owner only.");
    const char *key, *why;
    if (cfg_call_refusal(&key, &why)) return refuse(key, "%s", why);
    HUB.timeout = hub_timeout == -1 ? 300 : long(hub_timeout);
    HUB.attempts = hub_retry == -1 ? 3 : int(hub_retry);
    HUB.rounds = hub_rounds == -1 ? 5 : int(hub_rounds);
    HUB.insecure = hub_insecure == 1;
    HUB.deadline = hub_deadline == -1 ? 3600 : long(hub_deadline);
    HUB.minrate = hub_minrate == -1 ? 100 : long(hub_minrate);
    HUB.maxsize = hub_maxsize == -1 ? int64_t(256) << 20 : int64_t(hub_maxsize);
    // No debugger of the same user, and no core dump, sees the password.
    if (!os_not_dumpable()) {
        call_say("\nUnable to keep the password from debuggers and core dumps: %s.\n\n",
                 strerror(errno));
        return false;
    }
    if (!read_password()) return false;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        call_say("\nlibcurl could not be started.\n\n");
        return false;
    }
    curl_ready = true;
    HANDLE = curl_easy_init();
    if (!HANDLE) {
        call_say("\nlibcurl could not make a handle.\n\n");
        return false;
    }
    if (HUB.insecure && HUB.tls)
        call_say("Warning: HUBINSECURE=YES: the hub's TLS certificate is not checked, so the "
                 "password can be read by anyone who can pose as %s.\n",
                 HUB.host.c_str());
    return true;
}

void hub_close() {
    os_wipe(PASSWORD, sizeof PASSWORD);
    if (HANDLE) curl_easy_cleanup(HANDLE); // says QUIT to an FTP hub
    HANDLE = nullptr;
    if (curl_ready) curl_global_cleanup();
    curl_ready = false;
}

hub_outcome hub_send(int fd, int64_t size) {
    std::string name = hub_name(".rep");
    std::string url = file_url(name);
    std::string local = hub_name(".REP");
    return with_retries(("send " + local).c_str(), [&](bool *again) {
        hub_outcome o;
        o.where = shown_file(name);
        xfer x;
        x.fd = fd;
        x.size = size;
        x.label = local.c_str();
        CURL *c = begin(url, &x, &o.why);
        if (!c) return o;
        curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(c, CURLOPT_READDATA, &x);
        curl_slist *headers = nullptr;
        if (HUB.kind == FTP) {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
        } else {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(size));
            headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
            headers = curl_slist_append(headers, "Expect:");
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        }
        long code;
        CURLcode rc = perform(c, &x, &o, &code);
        curl_slist_free_all(headers);
        bool whole = x.pos == size;
        if (rc == CURLE_OK && whole && HUB.kind == FTP && code == 226) {
            o.result = HUB_DONE;
        } else if (rc == CURLE_OK && whole && HUB.kind == HTTP && code >= 200 && code < 300) {
            o.result = HUB_DONE;
        } else if (rc == CURLE_OK && HUB.kind == FTP && code != 226) {
            o.why = "the hub answered " + x.reply + " instead of 226 (transfer complete)";
            o.advice = "Call again; if it goes on, ask the hub's sysop.";
            *again = true;
        } else {
            *again = explain(rc, code, x, &o);
        }
        return o;
    });
}

bool hub_try_again(int n, const char *what, const hub_outcome &o) {
    if (!o.again || n >= HUB.attempts) return false;
    double wait = BACKOFF_SECONDS;
    for (int i = 1; i < n; i++) wait = wait * 2 > BACKOFF_MAX ? BACKOFF_MAX : wait * 2;
    call_say("Attempt %d of %d to %s failed: %s; trying again in %.0f s.\n", n, HUB.attempts, what,
             o.why.c_str(), wait);
    os_delay(unsigned(wait * 1000));
    return true;
}

hub_outcome hub_fetch(int out, const char *local_name) {
    std::string name = hub_name(".qwk");
    bool again = false;
    hub_outcome o = fetch_once(name, out, local_name, &again);
    o.again = again;
    if (HUB.kind != FTP || o.result != HUB_FAILED || o.code != 550 || o.bytes != 0) return o;
    // Another 550: a server that keeps the packet under a name in another
    // letter case, or a refusal, which stands.
    std::vector<std::string> names;
    hub_outcome l;
    if (!ftp_names(&names, &l)) {
        o.why += " (and " + l.why + ")";
        return o;
    }
    for (const auto &n : names) {
        if (n == name || !iequal(n, name)) continue;
        hub_outcome p = fetch_once(n, out, local_name, &again);
        p.again = again;
        return p;
    }
    return o;
}

hub_outcome hub_confirm(int64_t bytes) {
    hub_outcome o;
    o.result = HUB_DONE;
    if (HUB.kind == FTP) return o;
    std::string query = (HUB.base.find('?') == std::string::npos ? "?" : "&") +
                        std::string("received=") + std::to_string(bytes);
    std::string url = HUB.base + query;
    return with_retries("confirm the packet", [&](bool *again) {
        hub_outcome r;
        r.where = HUB.shown + query;
        xfer x;
        CURL *c = begin(url, &x, &r.why);
        if (!c) return r;
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
        long code;
        CURLcode rc = perform(c, &x, &r, &code);
        if (rc == CURLE_OK && code >= 200 && code < 300)
            r.result = HUB_DONE;
        else
            *again = explain(rc, code, x, &r);
        return r;
    });
}
