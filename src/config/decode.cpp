// Decoding the configuration document's records from JSON under the strict reading rules:
// keys matched exactly or else case-insensitively, unknown keys refused at every depth,
// repeated keys applied in order (records merged, lists replaced, maps extended), null
// leaving scalars alone and emptying lists, maps and optional values, and type errors that
// name the key's path. Every record describes its keys in one table (Schema below); the
// recursion follows the records, never the input, so its depth is fixed.
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "config/json_reader.h"

namespace vorn::config {

namespace {

using base::Status;

// Declared ahead because Field's decode pointer takes a Decoder, while Decoder's record overload
// looks its keys up through Field entries.
class Decoder;

// One key of a record: its name and how to read its value into the record.
template <class R>
struct Field {
  // Matched against document keys exactly, then through foldEqual; a name must be lower-case ASCII
  // for the folding pass to reach it.
  std::string_view name;
  // Made by F<&R::member> below: a plain function that reads one JSON value at the Decoder's
  // position into that member, with the Decoder::value overload picked by the member's type.
  Status (*decode)(Decoder&, R&);
};

// Schema<R>::name (used in type errors) and Schema<R>::fields, for every record.
template <class R>
struct Schema;

// Any type with a Schema specialization counts as a record, which selects the record overloads of
// Decoder::value and TypeName over the generic ones.
template <class R>
concept Record = requires { Schema<R>::fields; };

// Unicode simple case folding, as far as it can make a key equal to one of our key names
// (lower-case ASCII): ASCII letters, U+017F (long s) for 's' and U+212A (Kelvin) for 'k'.
bool foldEqual(std::string_view key, std::string_view name) {
  // j counts name bytes matched; each key rune, one or several bytes long, must match exactly one
  // name byte, so a key can be longer in bytes than the name it equals.
  size_t j = 0;
  for (size_t i = 0; i < key.size(); ++j) {
    // The key still has runes but the name is used up.
    if (j == name.size()) return false;
    unsigned char c = static_cast<unsigned char>(key[i]);
    char32_t r = c;
    size_t len = 1;
    // Only upper-case ASCII letters are lowered; digits, underscores and other ASCII bytes are
    // compared as they are.
    if (c >= 'A' && c <= 'Z') {
      r = c + ('a' - 'A');
    } else if (c >= 0x80) {
      r = base::DecodeRune(key, i, len);
      if (r == 0x17f) {
        r = 's';
      } else if (r == 0x212a) {
        r = 'k';
      } else {
        // No other non-ASCII rune can fold to an ASCII letter, so any other decoded value ends the
        // match.
        return false;
      }
    }
    // The name byte is compared as unsigned so it meets the rune value without sign extension.
    if (r != static_cast<unsigned char>(name[j])) return false;
    i += len;
  }
  // A key that ends early, such as "liste" against "listen", fails here.
  return j == name.size();
}

template <class R>
const Field<R>* findField(std::string_view key) {
  // The exact pass finds the usual spelling without folding byte by byte; it returns the same
  // field the folding pass would, since folding a lower-case name leaves it unchanged.
  for (const auto& f : Schema<R>::fields) {
    if (f.name == key) return &f;
  }
  for (const auto& f : Schema<R>::fields) {
    if (foldEqual(key, f.name)) return &f;
  }
  // The record overload turns a null result into an unknown field error.
  return nullptr;
}

// The type named in type errors.
template <class T>
struct TypeName;
template <>
struct TypeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TypeName<int64_t> {
  static std::string get() { return "int"; }
};
template <>
struct TypeName<bool> {
  static std::string get() { return "bool"; }
};
template <>
struct TypeName<RawJSON> {
  static std::string get() { return "JSON value"; }
};
// A record is shown by its Schema name, e.g. "Route".
template <Record R>
struct TypeName<R> {
  static std::string get() { return std::string(Schema<R>::name); }
};
// Built recursively: std::vector<Route> reads "array of Route", and std::map<std::string,
// std::vector<std::string>> reads "object of array of string".
template <class T>
struct TypeName<std::vector<T>> {
  static std::string get() { return "array of " + TypeName<T>::get(); }
};
template <class T>
struct TypeName<std::map<std::string, T>> {
  static std::string get() { return "object of " + TypeName<T>::get(); }
};

// Each value() call reads exactly one JSON value into a destination whose C++ type selects the
// overload. path_ holds the chain of field names, array indices and map keys down to the value
// being read, for type errors. The first failure is returned straight up through every level.
class Decoder {
 public:
  explicit Decoder(JsonReader& r) : r_(r) {}

  Status value(std::string& v) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    // null consumes the literal and keeps the earlier string, so a repeated key set to null does
    // not erase it.
    if (*k == JsonKind::Null) return r_.ReadLiteral();
    if (*k != JsonKind::String) return base::Fail(typeError(*k, "string"));
    // ReadString appends, so the earlier value is cleared first and a later key replaces it.
    v.clear();
    return r_.ReadString(&v);
  }

  Status value(int64_t& v) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    if (*k == JsonKind::Null) return r_.ReadLiteral();
    if (*k != JsonKind::Number) return base::Fail(typeError(*k, "int"));
    auto text = r_.ReadNumber();
    if (!text) return base::Fail(text.error());
    // JsonWholeNumber accepts any exactly integral spelling within int64, e.g. 3, 3.0 or 3e0; 1.5
    // or 1e19 fail, with the number text shown in the message.
    if (!JsonWholeNumber(*text, v)) return base::Fail(typeError(*k, "int", *text));
    return {};
  }

  Status value(bool& v) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    if (*k == JsonKind::Null) return r_.ReadLiteral();
    if (*k != JsonKind::True && *k != JsonKind::False) return base::Fail(typeError(*k, "bool"));
    // Peek has already told true from false by the first letter; ReadLiteral then checks the rest
    // of the word.
    v = *k == JsonKind::True;
    return r_.ReadLiteral();
  }

  // A Duration is a string in the duration syntax; null reads as the empty string and so
  // fails like any other invalid duration. Its messages carry no path.
  Status value(Duration& v) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    std::string text;
    if (*k == JsonKind::String) {
      if (auto st = r_.ReadString(&text); !st) return st;
    } else if (*k == JsonKind::Null) {
      if (auto st = r_.ReadLiteral(); !st) return st;
    } else {
      // The type error carries the path; Wrapf puts the expected syntax in front of it.
      return base::Fail(base::Wrapf(typeError(*k, "string"), "duration must be a string like \"5s\""));
    }
    auto d = base::ParseDuration(text);
    if (!d) return base::Fail(d.error());
    // Negative spellings that ParseDuration accepts, such as "-5s", are refused here.
    if (d->count() < 0) return base::Fail(base::Error::New("duration must not be negative"));
    v = *d;
    return {};
  }

  // A ByteSize is an integer of at least -1 or a string in the size syntax; null is 0.
  Status value(ByteSize& v) {
    // Shared by the non-integral number case and the wrong-kind case.
    static constexpr std::string_view kWrongKind = "size must be a number of bytes or a string like \"16MB\"";
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    switch (*k) {
      // Unlike the other scalars, null sets the size to 0 rather than leaving it as it was.
      case JsonKind::Null: v.bytes = 0; return r_.ReadLiteral();
      case JsonKind::Number: {
        auto text = r_.ReadNumber();
        if (!text) return base::Fail(text.error());
        int64_t n;
        // Numbers such as 1.5 or 1e20 get this general message rather than a type error with a
        // path.
        if (!JsonWholeNumber(*text, n)) return base::Fail(base::Error::New(std::string(kWrongKind)));
        // -1 and 0 pass; -2 is the first value refused.
        if (n < -1) return base::Fail(base::Error::New("size must be >= 0, or -1 for unlimited"));
        v.bytes = n;
        return {};
      }
      case JsonKind::String: {
        std::string text;
        if (auto st = r_.ReadString(&text); !st) return st;
        // e.g. "16MB"; ParseByteSize's own error is returned unchanged.
        auto n = base::ParseByteSize(text);
        if (!n) return base::Fail(n.error());
        v.bytes = *n;
        return {};
      }
      // Reached for bool, array and object.
      default: return base::Fail(base::Error::New(std::string(kWrongKind)));
    }
  }

  // Any JSON value, kept as its exact text; invalid UTF-8 inside its strings becomes
  // U+FFFD like everywhere else in the document.
  Status value(RawJSON& v) {
    // RawValue checks the full syntax and returns the value's text without surrounding whitespace.
    auto raw = r_.RawValue();
    if (!raw) return base::Fail(raw.error());
    // Only invalid text is converted, so valid text is kept byte for byte.
    v.text = base::ValidUTF8(*raw) ? std::string(*raw) : base::ToValidUTF8(*raw);
    return {};
  }

  // null empties the optional value; anything else is read into it (into the value already
  // there, so a repeated record key merges).
  template <class T>
  Status value(std::optional<T>& v) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    if (*k == JsonKind::Null) {
      // reset discards a record already held, so null followed by the same key again starts from
      // defaults.
      v.reset();
      return r_.ReadLiteral();
    }
    // A default value is created only when none is held; one already held is kept, so the next
    // read merges into it.
    if (!v) v.emplace();
    return value(*v);
  }

  // A list is replaced whole; null empties it.
  template <class T>
  Status value(std::vector<T>& v) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    if (*k == JsonKind::Null) {
      v.clear();
      return r_.ReadLiteral();
    }
    // The type error names the element type, e.g. "array of string".
    if (*k != JsonKind::Array) return base::Fail(typeError(*k, TypeName<std::vector<T>>::get()));
    if (auto st = r_.BeginArray(); !st) return st;
    // Elements are read into a fresh list so the earlier list is dropped whole, not merged by
    // index.
    std::vector<T> fresh;
    for (size_t i = 0;; ++i) {
      auto more = r_.NextElement();
      if (!more) return base::Fail(more.error());
      if (!*more) break;
      // While element i is read, path_ ends in "[i]". Segments are popped only on success: the
      // error has already taken its text, and decoding stops.
      path_.push_back({Segment::Index, {}, i});
      if (auto st = value(fresh.emplace_back()); !st) return st;
      path_.pop_back();
    }
    // The old list is replaced only after the whole array has been read.
    v = std::move(fresh);
    return {};
  }

  // Map keys are free; entries are added to those already read; null empties the map.
  template <class T>
  Status value(std::map<std::string, T>& v) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    if (*k == JsonKind::Null) {
      v.clear();
      return r_.ReadLiteral();
    }
    if (*k != JsonKind::Object) return base::Fail(typeError(*k, TypeName<std::map<std::string, T>>::get()));
    if (auto st = r_.BeginObject(); !st) return st;
    std::string key;
    for (;;) {
      // NextMember writes each key into the same string, which the pushed Key segment views, so
      // that segment is popped before the next key is read.
      auto more = r_.NextMember(&key);
      if (!more) return base::Fail(more.error());
      if (!*more) return {};
      // Each entry starts from a default value, so a repeated map key replaces its entry rather
      // than merging into it.
      T elem{};
      path_.push_back({Segment::Key, key, 0});
      if (auto st = value(elem); !st) return st;
      path_.pop_back();
      // insert_or_assign overwrites an entry with the same key, including one read earlier in this
      // same object.
      v.insert_or_assign(key, std::move(elem));
    }
  }

  // A record: only the keys named change; null leaves it as it is.
  template <Record R>
  Status value(R& rec) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    // null consumes the literal and leaves every field of the record as it was.
    if (*k == JsonKind::Null) return r_.ReadLiteral();
    if (*k != JsonKind::Object) return base::Fail(typeError(*k, TypeName<R>::get()));
    if (auto st = r_.BeginObject(); !st) return st;
    std::string key;
    for (;;) {
      auto more = r_.NextMember(&key);
      if (!more) return base::Fail(more.error());
      if (!*more) return {};
      // Matched exactly or by case folding: "Listen" or "LISTEN" finds listen.
      const Field<R>* f = findField<R>(key);
      // A key missing from the record's Schema rejects the document, at any depth.
      if (f == nullptr) return base::Failf("json: unknown field {}", base::Quote(key));
      // The path uses the schema's spelling rather than the key as written, so a folded "Retries"
      // shows as "retries".
      path_.push_back({Segment::Field, f->name, 0});
      // The field's decode reads into the matching member of rec and recurses through value() for
      // nested records and lists.
      if (auto st = f->decode(*this, rec); !st) return st;
      path_.pop_back();
    }
  }

  // The document itself must be an object, not even null.
  template <Record R>
  Status root(R& rec) {
    auto k = r_.Peek();
    if (!k) return base::Fail(k.error());
    // The record overload would accept null and do nothing; this check makes a null document fail
    // as "json: cannot unmarshal null into document of type Gateway".
    if (*k != JsonKind::Object) return base::Fail(typeError(*k, TypeName<R>::get()));
    return value(rec);
  }

 private:
  struct Segment {
    enum Kind : uint8_t { Field, Index, Key } kind;
    std::string_view text;  // a key name, or a map key (alive while its value is read)
    // Used only by Index segments.
    size_t index;
  };

  // services[0].routes[1].plugins[0].config.add_headers["X-Id"]; "document" for the root.
  std::string path() const {
    std::string out;
    for (const auto& s : path_) {
      switch (s.kind) {
        case Segment::Field:
          // A dot goes only between a field and whatever precedes it, giving services[0].routes
          // with no leading dot.
          if (!out.empty()) out.push_back('.');
          out.append(s.text);
          break;
        case Segment::Index: out += fmt::format("[{}]", s.index); break;
        // Map keys are quoted because they are free text and may contain dots or brackets.
        case Segment::Key: out += fmt::format("[{}]", base::Quote(s.text)); break;
      }
    }
    // An empty path means the value is the document itself.
    return out.empty() ? "document" : out;
  }

  // "json: cannot unmarshal string into services[0].retries of type int"; a number that
  // does not fit is shown: "json: cannot unmarshal number 1.5 into ... of type int".
  base::Error typeError(JsonKind k, std::string_view type, std::string_view number = {}) const {
    // true and false both show as "bool".
    std::string what(JsonKindName(k));
    // Only the int overload passes the number text, which gives "number 1.5".
    if (!number.empty()) what = fmt::format("{} {}", what, number);
    return base::Errorf("json: cannot unmarshal {} into {} of type {}", what, path(), type);
  }

  // Borrowed: the reader must outlive the Decoder, and every value() call advances it.
  JsonReader& r_;
  std::vector<Segment> path_;
};

// Splits a pointer to member into its class (&Route::paths gives Class Route), so F and
// decodeField need only the pointer as their template argument.
template <auto M>
struct MemberOf;
template <class C, class V, V C::* M>
struct MemberOf<M> {
  using Class = C;
};

// One instantiation per member, with an address that fits Field::decode; d.value is resolved by
// the member's type.
template <auto M>
Status decodeField(Decoder& d, typename MemberOf<M>::Class& rec) {
  return d.value(rec.*M);
}

// F<&Route::paths>("paths") pairs a document key with a member; nothing checks the key string
// against the member's name.
template <auto M>
constexpr Field<typename MemberOf<M>::Class> F(std::string_view name) {
  return {name, &decodeField<M>};
}

// The records, innermost first, each with its keys as written in the document.

template <>
struct Schema<ServerTLS> {
  static constexpr std::string_view name = "ServerTLS";
  // With duplicate names in a table, only the first entry could ever be reached.
  static constexpr Field<ServerTLS> fields[] = {
      F<&ServerTLS::cert_file>("cert_file"),
      F<&ServerTLS::key_file>("key_file"),
  };
};

template <>
struct Schema<ClientTLS> {
  static constexpr std::string_view name = "ClientTLS";
  static constexpr Field<ClientTLS> fields[] = {
      F<&ClientTLS::ca_file>("ca_file"),
      F<&ClientTLS::crl_file>("crl_file"),
      F<&ClientTLS::mode>("mode"),
      F<&ClientTLS::header>("header"),
  };
};

template <>
struct Schema<RedisTLS> {
  static constexpr std::string_view name = "RedisTLS";
  static constexpr Field<RedisTLS> fields[] = {
      F<&RedisTLS::ca_file>("ca_file"),
      F<&RedisTLS::server_name>("server_name"),
  };
};

template <>
struct Schema<Redis> {
  static constexpr std::string_view name = "Redis";
  static constexpr Field<Redis> fields[] = {
      F<&Redis::address>("address"), F<&Redis::password_env>("password_env"), F<&Redis::tls>("tls"),
      F<&Redis::timeout>("timeout"), F<&Redis::key_prefix>("key_prefix"),
  };
};

template <>
struct Schema<Lockout> {
  static constexpr std::string_view name = "Lockout";
  static constexpr Field<Lockout> fields[] = {
      F<&Lockout::policy>("policy"),
  };
};

template <>
struct Schema<Server> {
  static constexpr std::string_view name = "Server";
  static constexpr Field<Server> fields[] = {
      F<&Server::listen>("listen"),
      F<&Server::read_header_timeout>("read_header_timeout"),
      F<&Server::idle_timeout>("idle_timeout"),
      F<&Server::body_idle_timeout>("body_idle_timeout"),
      F<&Server::max_request_duration>("max_request_duration"),
      F<&Server::max_header_bytes>("max_header_bytes"),
      F<&Server::max_body_bytes>("max_body_bytes"),
      F<&Server::max_concurrency>("max_concurrency"),
      F<&Server::queue_timeout>("queue_timeout"),
      F<&Server::trusted_proxies>("trusted_proxies"),
      F<&Server::client_ip_header>("client_ip_header"),
      F<&Server::ssl_handoff>("ssl_handoff"),
      F<&Server::tls>("tls"),
      F<&Server::client_tls>("client_tls"),
      F<&Server::h2c>("h2c"),
      F<&Server::reuse_port>("reuse_port"),
      F<&Server::access_log>("access_log"),
      F<&Server::redis>("redis"),
      F<&Server::lockout>("lockout"),
  };
};

template <>
struct Schema<IdentityProvider> {
  static constexpr std::string_view name = "IdentityProvider";
  static constexpr Field<IdentityProvider> fields[] = {
      F<&IdentityProvider::name>("name"),
      F<&IdentityProvider::issuer>("issuer"),
      F<&IdentityProvider::discovery>("discovery"),
      F<&IdentityProvider::jwks_url>("jwks_url"),
      F<&IdentityProvider::authorization_url>("authorization_url"),
      F<&IdentityProvider::token_url>("token_url"),
      F<&IdentityProvider::introspection_url>("introspection_url"),
      F<&IdentityProvider::end_session_url>("end_session_url"),
      F<&IdentityProvider::client_id>("client_id"),
      F<&IdentityProvider::client_secret>("client_secret"),
      F<&IdentityProvider::ca_file>("ca_file"),
      F<&IdentityProvider::allow_http>("allow_http"),
      F<&IdentityProvider::timeout>("timeout"),
      F<&IdentityProvider::refresh_interval>("refresh_interval"),
  };
};

template <>
struct Schema<CertMatch> {
  static constexpr std::string_view name = "CertMatch";
  static constexpr Field<CertMatch> fields[] = {
      F<&CertMatch::common_name>("common_name"),
      F<&CertMatch::dns_name>("dns_name"),
      F<&CertMatch::uri>("uri"),
      F<&CertMatch::email>("email"),
      F<&CertMatch::spki_sha256>("spki_sha256"),
  };
};

template <>
struct Schema<Consumer> {
  static constexpr std::string_view name = "Consumer";
  static constexpr Field<Consumer> fields[] = {
      F<&Consumer::name>("name"),         F<&Consumer::groups>("groups"),
      F<&Consumer::api_keys>("api_keys"), F<&Consumer::certificates>("certificates"),
      F<&Consumer::metadata>("metadata"),
  };
};

template <>
struct Schema<CircuitBreaker> {
  static constexpr std::string_view name = "CircuitBreaker";
  static constexpr Field<CircuitBreaker> fields[] = {
      F<&CircuitBreaker::threshold>("threshold"),
      F<&CircuitBreaker::timeout>("timeout"),
  };
};

template <>
struct Schema<HealthCheck> {
  static constexpr std::string_view name = "HealthCheck";
  static constexpr Field<HealthCheck> fields[] = {
      F<&HealthCheck::path>("path"),
      F<&HealthCheck::interval>("interval"),
      F<&HealthCheck::timeout>("timeout"),
      F<&HealthCheck::healthy_threshold>("healthy_threshold"),
      F<&HealthCheck::unhealthy_threshold>("unhealthy_threshold"),
  };
};

template <>
struct Schema<UpstreamTLS> {
  static constexpr std::string_view name = "UpstreamTLS";
  static constexpr Field<UpstreamTLS> fields[] = {
      F<&UpstreamTLS::ca_file>("ca_file"),
      F<&UpstreamTLS::server_name>("server_name"),
      F<&UpstreamTLS::cert_file>("cert_file"),
      F<&UpstreamTLS::key_file>("key_file"),
  };
};

template <>
struct Schema<Auth> {
  static constexpr std::string_view name = "Auth";
  static constexpr Field<Auth> fields[] = {
      F<&Auth::type>("type"),
      F<&Auth::provider>("provider"),
      F<&Auth::algorithm>("algorithm"),
      F<&Auth::algorithms>("algorithms"),
      F<&Auth::secrets>("secrets"),
      F<&Auth::public_key_file>("public_key_file"),
      F<&Auth::issuer>("issuer"),
      F<&Auth::audience>("audience"),
      F<&Auth::require_exp>("require_exp"),
      F<&Auth::leeway>("leeway"),
      F<&Auth::keys>("keys"),
      F<&Auth::header>("header"),
      F<&Auth::consumers>("consumers"),
      F<&Auth::consumer_groups>("consumer_groups"),
      F<&Auth::forward>("forward"),
      F<&Auth::required_scopes>("required_scopes"),
      F<&Auth::claim_headers>("claim_headers"),
      F<&Auth::cache_ttl>("cache_ttl"),
      F<&Auth::redirect_url>("redirect_url"),
      F<&Auth::logout_path>("logout_path"),
      F<&Auth::post_logout_redirect_url>("post_logout_redirect_url"),
      F<&Auth::scopes>("scopes"),
      F<&Auth::session_secrets>("session_secrets"),
      F<&Auth::session_lifetime>("session_lifetime"),
      F<&Auth::cookie_name>("cookie_name"),
      F<&Auth::cookie_domain>("cookie_domain"),
      F<&Auth::forward_access_token>("forward_access_token"),
      F<&Auth::allow_bearer>("allow_bearer"),
  };
};

template <>
struct Schema<PluginConfig> {
  static constexpr std::string_view name = "PluginConfig";
  // Every plugin's config is read through this one record, so decoding accepts any of these keys
  // under any plugin name.
  static constexpr Field<PluginConfig> fields[] = {
      F<&PluginConfig::origins>("origins"),
      F<&PluginConfig::methods>("methods"),
      F<&PluginConfig::headers>("headers"),
      F<&PluginConfig::credentials>("credentials"),
      F<&PluginConfig::max_age>("max_age"),
      F<&PluginConfig::second>("second"),
      F<&PluginConfig::minute>("minute"),
      F<&PluginConfig::hour>("hour"),
      F<&PluginConfig::burst>("burst"),
      F<&PluginConfig::limit_by>("limit_by"),
      F<&PluginConfig::policy>("policy"),
      F<&PluginConfig::auth>("auth"),
      F<&PluginConfig::allow>("allow"),
      F<&PluginConfig::deny>("deny"),
      F<&PluginConfig::replace_uri>("replace_uri"),
      F<&PluginConfig::add_headers>("add_headers"),
      F<&PluginConfig::remove_headers>("remove_headers"),
      F<&PluginConfig::rename_headers>("rename_headers"),
      F<&PluginConfig::add_query>("add_query"),
      F<&PluginConfig::remove_query>("remove_query"),
      F<&PluginConfig::rename_query>("rename_query"),
      F<&PluginConfig::remove_json>("remove_json"),
      F<&PluginConfig::rename_json>("rename_json"),
      F<&PluginConfig::add_json>("add_json"),
      F<&PluginConfig::max_json_bytes>("max_json_bytes"),
  };
};

template <>
struct Schema<Plugin> {
  static constexpr std::string_view name = "Plugin";
  static constexpr Field<Plugin> fields[] = {
      F<&Plugin::name>("name"),
      F<&Plugin::config>("config"),
  };
};

template <>
struct Schema<Route> {
  static constexpr std::string_view name = "Route";
  static constexpr Field<Route> fields[] = {
      F<&Route::name>("name"),
      F<&Route::paths>("paths"),
      F<&Route::methods>("methods"),
      F<&Route::websocket>("websocket"),
      F<&Route::max_body_bytes>("max_body_bytes"),
      F<&Route::plugins>("plugins"),
  };
};

template <>
struct Schema<Service> {
  static constexpr std::string_view name = "Service";
  static constexpr Field<Service> fields[] = {
      F<&Service::name>("name"),
      F<&Service::url>("url"),
      F<&Service::targets>("targets"),
      F<&Service::timeout>("timeout"),
      F<&Service::connect_timeout>("connect_timeout"),
      F<&Service::retries>("retries"),
      F<&Service::max_concurrency>("max_concurrency"),
      F<&Service::max_conns_per_target>("max_conns_per_target"),
      F<&Service::max_body_bytes>("max_body_bytes"),
      F<&Service::preserve_host>("preserve_host"),
      F<&Service::circuit_breaker>("circuit_breaker"),
      F<&Service::health_check>("health_check"),
      F<&Service::tls>("tls"),
      F<&Service::plugins>("plugins"),
      F<&Service::routes>("routes"),
  };
};

template <>
struct Schema<Gateway> {
  static constexpr std::string_view name = "Gateway";
  // The root record, read through Decoder::root.
  static constexpr Field<Gateway> fields[] = {
      F<&Gateway::version>("version"),     F<&Gateway::server>("server"),
      F<&Gateway::plugins>("plugins"),     F<&Gateway::identity_providers>("identity_providers"),
      F<&Gateway::consumers>("consumers"), F<&Gateway::services>("services"),
  };
};

}  // namespace

base::Status decodeGateway(JsonReader& r, Gateway& out) {
  // A fresh Decoder starts with an empty path, so errors about the root name "document".
  Decoder d(r);
  return d.root(out);
}

}  // namespace vorn::config
