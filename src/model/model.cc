/*
 * Implements the active parts of the request model: header access on requests, packet sending for
 * streams, and the choice of an HTTP status for an error or a response. Header reads and deletions
 * compare names through CanonicalHeaderKey, so callers may use any letter case while the request
 * maps keep the spelling they were given. GetHTTPHeaders builds a new canonical map on each call,
 * and GetHTTPHeader looks its name up in that map. For statuses, responseStatus falls back on
 * statusFromError, which applies guessErrorStatus along the error chain.
 */
#include "model/model.h"

#include <cerrno>

#include <nlohmann/json.hpp>

namespace ombrel {

namespace {

bool IsTokenChar(unsigned char c) {
  // RFC 7230 token characters.
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower ('A' 0x41 becomes 'a' 0x61), so one range covers
  // both. Bytes from 0x80 up stay above 'z' and are rejected.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kHeaderPrefix = "http_";

}  // namespace

// Checks the whole name before changing a letter, so "x id" comes back untouched, not half
// converted. Only a hyphen starts a new word: "x_y" gives "X_y" and "http_X-Id" gives "Http_x-Id".
std::string CanonicalHeaderKey(const std::string& name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return name;
  }
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void StringMapHeaders::SetHTTPHeader(const std::string& name, const std::string& value) {
  if (!Headers) Headers.emplace();
  (*Headers)[std::string(kHeaderPrefix) + name] = value;
}

void StringMapHeaders::DeleteHTTPHeader(const std::string& name) {
  if (!Headers) return;
  const std::string canonical = CanonicalHeaderKey(name);
  // The prefix goes on before the conversion because the underscore starts no new word: "X-Id"
  // gives "Http_x-Id" here, just as the stored key "http_X-Id" does in the loop. Prefixing the
  // canonical name afterwards would give "http_X-Id", which matches no canonical key.
  const std::string prefixed = CanonicalHeaderKey(std::string(kHeaderPrefix) + name);
  for (auto it = Headers->begin(); it != Headers->end(); ++it) {
    const std::string key = CanonicalHeaderKey(it->first);
    if (key == canonical || key == prefixed) {
      // Erasing invalidates the iterator, so the loop must end here.
      Headers->erase(it);
      return;
    }
  }
}

// Drops entries that are neither prefixed nor one of the three special names. The prefix is
// matched on the raw key, case included. When two keys give the same canonical name, the later in
// map order wins: "http_Authorization" replaces "Authorization", since 'h' sorts after 'A'.
HTTPHeaders StringMapHeaders::GetHTTPHeaders() const {
  HTTPHeaders out;
  if (!Headers) return out;
  for (const auto& [key, value] : *Headers) {
    const std::string canonical = CanonicalHeaderKey(key);
    if (canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie") {
      out[canonical] = {value};
    } else if (key.compare(0, kHeaderPrefix.size(), kHeaderPrefix) == 0) {
      out[CanonicalHeaderKey(key.substr(kHeaderPrefix.size()))] = {value};
    }
  }
  return out;
}

namespace {

// Only name is converted here, so headers must already have canonical keys, as the GetHTTPHeaders
// results do. A missing header, one without values and one with an empty first value all give "".
std::string FirstHeader(const HTTPHeaders& headers, const std::string& name) {
  auto it = headers.find(CanonicalHeaderKey(name));
  if (it == headers.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace

std::string StringMapHeaders::GetHTTPHeader(const std::string& name) const {
  return FirstHeader(GetHTTPHeaders(), name);
}

// Replaces the values under this exact spelling only; an entry that differs in case stays and is
// merged with this one by GetHTTPHeaders.
void CallResourceRequest::SetHTTPHeader(const std::string& name, const std::string& value) {
  Headers[name] = {value};
}

void CallResourceRequest::DeleteHTTPHeader(const std::string& name) {
  const std::string canonical = CanonicalHeaderKey(name);
  for (auto it = Headers.begin(); it != Headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == canonical) {
      Headers.erase(it);
      return;
    }
  }
}

HTTPHeaders CallResourceRequest::GetHTTPHeaders() const {
  HTTPHeaders out;
  for (const auto& [key, values] : Headers) {
    // Creates the entry even when values is empty, so a header without values still appears in the
    // result. Spellings that share a canonical name append to one list in map order, upper case
    // before lower.
    auto& dst = out[CanonicalHeaderKey(key)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

std::string CallResourceRequest::GetHTTPHeader(const std::string& name) const {
  return FirstHeader(GetHTTPHeaders(), name);
}

std::string Status::String() const {
  switch (value) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // The phrase alone can't tell 500 from a code without a phrase, such as 306; value itself is
    // unchanged.
    default: return "Internal Server Error";
  }
}

std::string String(HealthStatus s) {
  switch (s) {
    case HealthStatus::Unknown: return "UNKNOWN";
    case HealthStatus::Ok: return "OK";
    case HealthStatus::Error: return "ERROR";
  }
  // Reached for numbers outside the enumerators, which a cast from int can produce.
  return std::to_string(static_cast<int>(s));
}

Error StreamSender::SendJSON(const std::string& data) {
  // accept parses the whole text without throwing or keeping a document, so data goes out byte for
  // byte as given. Empty data is not valid JSON and is refused.
  if (!nlohmann::json::accept(data)) return Error::New("invalid JSON data");
  return packetSender_->Send(StreamPacket{data});
}

Error StreamSender::SendBytes(const std::string& data) { return packetSender_->Send(StreamPacket{data}); }

Error StreamSender::SendFrame(const Frame& frame, FrameInclude include) {
  Result<std::string> data = FrameToJSON(frame, include);
  if (!data.ok()) return data.error();
  return packetSender_->Send(StreamPacket{std::move(*data)});
}

// The order of the tests decides: a timeout wins over the other matches. Only the refused
// connection is searched for down the whole chain here; statusFromError takes the remaining checks
// to the wrapped errors.
Status guessErrorStatus(const Error& err) {
  const int e = err.sys_errno();
  if (err.timeout() || e == ETIMEDOUT || e == EAGAIN) return Status{504};
  if (e == EACCES || e == EPERM) return Status{401};
  if (err.Any([](const Error& x) { return x.sys_errno() == ECONNREFUSED; })) return Status{502};
  return Status{500};
}

Status statusFromError(const Error& err) {
  // A result of 500 means "nothing recognised", so the walk goes on to the cause; the outermost
  // error with a more specific status wins. An OK err skips the loop and gives 500.
  for (Error e = err; !e.ok(); e = e.Cause()) {
    Status s = guessErrorStatus(e);
    if (s.value != 500) return s;
  }
  return Status{500};
}

std::optional<Status> responseStatus(const DataResponse& resp) {
  Status status = resp.Status;
  // A valid status set by the handler is kept even beside an error. Otherwise the derived status
  // is 401, 500, 502 or 504, so an error leaves here with a valid status.
  if (!resp.Error.ok() && !status.IsValid()) status = statusFromError(resp.Error);
  if (status.IsValid()) return status;
  // Without an error, 0 counts as "not set" and becomes 200, while 700, say, yields nullopt.
  if (status.value == 0) return Status{200};
  return std::nullopt;
}

}  // namespace ombrel
