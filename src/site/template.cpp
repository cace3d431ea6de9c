/*
 * Turns template text into a tree of nodes once, then walks that tree for each render.
 * Template::parse cuts the text into plain runs and tags, hands each tag's expression to lex and
 * ExprParser, and keeps a stack of open if and for blocks so that finished nodes land in the right
 * body. Template::render gives the tree to a Renderer, which evaluates expressions against a stack
 * of scopes and appends to one output string. Failures travel back as Result or Status values, and
 * the first one ends the parse or the render.
 */
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>

#include "site/template_int.hpp"

namespace ardeno::site {

using nlohmann::json;

// Works in a single pass over the input, so the & of a reference it has just written is never
// escaped again. Bytes outside the six cases are copied as they are, which leaves multi-byte UTF-8
// characters whole.
std::string html_escape(std::string_view text) {
  std::string out;
  // Only a guess at the growth, an eighth over the input; the string still grows by itself when
  // more characters need a reference.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '/': out += "&#x2F;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string js_string_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<': out += "\\u003c"; break;
      default: out += c;
    }
  }
  return out;
}

namespace detail {

// ---- expressions --------------------------------------------------------------------------------

struct Expr {
  // Decides which fields below hold anything: Path uses path, Literal uses literal, Filter uses
  // name, args and a, Not uses a, And and Compare use a and b.
  enum class Kind { Path, Literal, Filter, Not, And, Compare } kind;
  int line = 0;
  std::vector<std::string> path;           // Path: name, then keys or list indexes
  json literal;                            // Literal
  std::string name;                        // Filter name, or Compare operator
  std::map<std::string, json> args;        // Filter keyword arguments (literals)
  std::unique_ptr<Expr> a, b;              // operands
};

// One piece of a parsed template. A node owns its expression and its children, so the whole tree
// goes when the Template does. Only If fills other; For keeps its loop body in body.
struct Node {
  enum class Kind { Text, Output, If, For, Set } kind;
  int line = 0;
  std::string text;  // Text; the loop or set variable
  std::unique_ptr<Expr> expr;
  std::vector<std::unique_ptr<Node>> body, other;  // then / else; loop body
  bool raw = false;  // Output ending in |js: not HTML-escaped
};

namespace {

// A token keeps both its spelling, which the parser compares and quotes in errors, and for numbers
// and strings the decoded value that ends up in a Literal or a filter argument.
struct Tok {
  enum class Kind { Name, Number, String, Op, End } kind;
  std::string text;
  json value;
};

std::string where(std::string_view name, int line) { return std::string(name) + ":" + std::to_string(line) + ": "; }

// Splits one expression into tokens and closes the list with an End token, even for empty input.
// ExprParser relies on that End to stop, so it must stay the last token.
Result<std::vector<Tok>> lex(std::string_view s) {
  std::vector<Tok> out;
  std::size_t i = 0;
  const auto is_name_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (is_name_start(c)) {
      std::size_t j = i;
      while (j < s.size() && (is_name_start(s[j]) || is_digit(s[j]))) ++j;
      out.push_back({Tok::Kind::Name, std::string(s.substr(i, j - i)), {}});
      i = j;
    } else if (is_digit(c)) {
      std::size_t j = i;
      while (j < s.size() && (is_digit(s[j]) || s[j] == '.')) ++j;
      // "g.photos.0.src": a number right after a "." is a step, taken digits only.
      if (!out.empty() && out.back().kind == Tok::Kind::Op && out.back().text == ".") {
        // The run above also swallows dots, so in "m.1.2" it would read 1.2 as one number.
        // Starting again with digits only gives the two steps 1 and 2.
        j = i;
        while (j < s.size() && is_digit(s[j])) ++j;
      }
      const std::string digits(s.substr(i, j - i));
      Tok t{Tok::Kind::Number, digits, {}};
      if (digits.find('.') == std::string::npos) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // The whole run must fit a signed 64-bit integer: 9223372036854775807 passes, one more is
        // an error rather than a wrapped value.
        if (ec != std::errc() || p != digits.data() + digits.size()) return fail("bad number " + digits);
        t.value = v;
      } else {
        try {
          // stod reports a number out of range by throwing; the catch turns that into an ordinary
          // parse error.
          t.value = std::stod(digits);
        } catch (...) {
          return fail("bad number " + digits);
        }
      }
      out.push_back(std::move(t));
      i = j;
    } else if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      std::string v;
      while (j < s.size() && s[j] != c) {
        // A backslash only makes the next character literal, so 'it\'s' gives it's, and \n gives
        // the letter n, not a line break.
        if (s[j] == '\\' && j + 1 < s.size()) ++j;
        v += s[j++];
      }
      if (j >= s.size()) return fail("unterminated string");
      // The spelling keeps its quotes for error messages, while the value holds the unescaped
      // text.
      out.push_back({Tok::Kind::String, std::string(s.substr(i, j + 1 - i)), json(v)});
      i = j + 1;
    } else {
      // Tried before the single characters; otherwise >= would come out as > followed by =, which
      // no rule of the parser accepts.
      static constexpr std::string_view two[] = {">=", "<=", "==", "!="};
      bool done = false;
      for (std::string_view op : two) {
        if (s.substr(i, 2) == op) {
          out.push_back({Tok::Kind::Op, std::string(op), {}});
          i += 2;
          done = true;
          break;
        }
      }
      if (done) continue;
      if (std::string_view(".|(),=<>").find(c) == std::string_view::npos)
        return fail(std::string("unexpected character '") + c + "'");
      out.push_back({Tok::Kind::Op, std::string(1, c), {}});
      ++i;
    }
  }
  out.push_back({Tok::Kind::End, "", {}});
  return out;
}

// Recursive descent over the tokens, one method for each level of binding. From loosest to
// tightest: condition (and), negation (not), comparison, filtered (|), primary. So "not a|length >
// 3" reads as not ((a|length) > 3).
class ExprParser {
 public:
  ExprParser(std::vector<Tok> toks, int line) : t_(std::move(toks)), line_(line) {}

  // The entry point. Tokens left over after a complete condition are an error, which is how "a b"
  // or a second comparison in "a < b < c" gets rejected.
  Result<std::unique_ptr<Expr>> whole() {
    auto e = condition();
    if (!e) return e;
    if (peek().kind != Tok::Kind::End) return fail("unexpected '" + peek().text + "'");
    return e;
  }

  const Tok& peek() const { return t_[pos_]; }
  bool at_name(std::string_view n) const { return peek().kind == Tok::Kind::Name && peek().text == n; }
  bool at_op(std::string_view o) const { return peek().kind == Tok::Kind::Op && peek().text == o; }
  // Returns the current token and steps on, but stays on End, so peek() has a token to look at
  // however often this is called.
  const Tok& next() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }

  Result<std::unique_ptr<Expr>> condition() {
    auto left = negation();
    if (!left) return left;
    while (at_name("and")) {
      next();
      auto right = negation();
      if (!right) return right;
      auto e = make(Expr::Kind::And);
      e->a = std::move(*left);
      e->b = std::move(*right);
      // The tree so far becomes the left operand of the next round, so "a and b and c" is (a and
      // b) and c, and evaluation goes from left to right.
      left = std::move(e);
    }
    return left;
  }

 private:
  std::unique_ptr<Expr> make(Expr::Kind k) {
    auto e = std::make_unique<Expr>();
    e->kind = k;
    e->line = line_;
    return e;
  }

  // Calls itself after a "not", so "not not x" is allowed and yields x as a plain true or false.
  Result<std::unique_ptr<Expr>> negation() {
    if (at_name("not")) {
      next();
      auto inner = negation();
      if (!inner) return inner;
      auto e = make(Expr::Kind::Not);
      e->a = std::move(*inner);
      return e;
    }
    return comparison();
  }

  // Takes at most one operator. Both sides are read by filtered(), so filters apply to each
  // operand before the two are compared.
  Result<std::unique_ptr<Expr>> comparison() {
    auto left = filtered();
    if (!left) return left;
    for (std::string_view op : {">=", "<=", "==", "!=", ">", "<"}) {
      if (at_op(op)) {
        next();
        auto right = filtered();
        if (!right) return right;
        auto e = make(Expr::Kind::Compare);
        e->name = std::string(op);
        e->a = std::move(*left);
        e->b = std::move(*right);
        return e;
      }
    }
    return left;
  }

  // Each filter wraps what was read before it: x|first|length becomes length over first over x.
  // The outermost node is therefore the last filter applied, which ends_in_js and js_only_last
  // depend on.
  Result<std::unique_ptr<Expr>> filtered() {
    auto value = primary();
    if (!value) return value;
    while (at_op("|")) {
      next();
      if (peek().kind != Tok::Kind::Name) return fail("filter name expected after '|'");
      auto e = make(Expr::Kind::Filter);
      e->name = next().text;
      static constexpr std::string_view known[] = {"first", "length", "replace", "js"};
      // Checked while parsing, so a misspelt filter fails even in a branch that no render takes.
      // Renderer::eval relies on this list: a new name here needs its own case there.
      if (std::find(std::begin(known), std::end(known), e->name) == std::end(known))
        return fail("unknown filter '" + e->name + "'");
      if (at_op("(")) {
        next();
        while (!at_op(")")) {
          if (peek().kind != Tok::Kind::Name) return fail("argument name expected in " + e->name + "()");
          std::string key = next().text;
          if (!at_op("=")) return fail("'=' expected after " + key);
          next();
          // Arguments are literals only; a path, or true and false, which are Name tokens, is
          // refused.
          if (peek().kind != Tok::Kind::String && peek().kind != Tok::Kind::Number)
            return fail("a text or number expected for " + key);
          // A key given twice keeps its last value.
          e->args[key] = next().value;
          if (at_op(",")) next();
          else if (!at_op(")")) return fail("')' expected in " + e->name + "()");
        }
        next();
      }
      // Renderer::eval reads both arguments without testing them, and would throw if one were
      // missing or not a string. The contains() tests come first so that the [] lookups cannot
      // insert an empty entry.
      if (e->name == "replace" && (!e->args.contains("from") || !e->args.contains("to") ||
                                   !e->args["from"].is_string() || !e->args["to"].is_string()))
        return fail("replace needs from= and to= texts");
      e->a = std::move(*value);
      value = std::move(e);
    }
    return value;
  }

  // Reads a literal or a dotted path. There is no rule for brackets around an expression, so a "("
  // here is an error.
  Result<std::unique_ptr<Expr>> primary() {
    const Tok& t = peek();
    if (t.kind == Tok::Kind::String || t.kind == Tok::Kind::Number) {
      auto e = make(Expr::Kind::Literal);
      e->literal = next().value;
      return e;
    }
    if (t.kind == Tok::Kind::Name) {
      if (t.text == "true" || t.text == "false") {
        auto e = make(Expr::Kind::Literal);
        e->literal = next().text == "true";
        return e;
      }
      // These words would otherwise be taken as variable names, and "a and and b" would fail later
      // with a less helpful message.
      if (t.text == "and" || t.text == "not" || t.text == "in") return fail("value expected before '" + t.text + "'");
      auto e = make(Expr::Kind::Path);
      e->path.push_back(next().text);
      while (at_op(".")) {
        next();
        if (peek().kind != Tok::Kind::Name && peek().kind != Tok::Kind::Number) return fail("name expected after '.'");
        // An index is kept as text, like a key; whether "0" picks a list element or an object
        // member is settled by lookup(), which sees the actual value.
        e->path.push_back(next().text);
      }
      return e;
    }
    if (t.kind == Tok::Kind::End) return fail("value expected");
    return fail("unexpected '" + t.text + "'");
  }

  std::vector<Tok> t_;
  std::size_t pos_ = 0;
  int line_;
};

// Errors from here carry no template name or line, as Template::parse puts those in front. The
// line is still passed in, because each Expr keeps it for errors found while rendering.
Result<std::unique_ptr<Expr>> parse_expr(std::string_view s, int line) {
  auto toks = lex(s);
  if (!toks) return fail(toks.error());
  return ExprParser(std::move(*toks), line).whole();
}

// ---- statements ---------------------------------------------------------------------------------

struct Frame {
  std::unique_ptr<Node> node;  // null for the top level
  bool in_else = false;
};

// Returns a view into the same characters, so the result lives only as long as the text it was cut
// from.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Expects text already trimmed at the front; with a leading blank the result is empty.
std::string_view first_word(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] != ' ' && s[n] != '\t' && s[n] != '\n' && s[n] != '\r') ++n;
  return s.substr(0, n);
}

// Accepts the same spelling as a Name token in lex(), so that a variable made by for or set can be
// written in an expression.
bool valid_name(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool ends_in_js(const Expr& e) { return e.kind == Expr::Kind::Filter && e.name == "js"; }

// A js filter anywhere but last would have its text HTML-escaped afterwards, or filtered again.
bool js_only_last(const Expr& e, bool last) {
  // The caller passes true for the root, and each operand is visited with false. So x|js passes,
  // while x|js|length and "not x|js" are refused.
  if (e.kind == Expr::Kind::Filter && e.name == "js" && !last) return false;
  if (e.a && !js_only_last(*e.a, false)) return false;
  if (e.b && !js_only_last(*e.b, false)) return false;
  return true;
}

}  // namespace

// ---- rendering ----------------------------------------------------------------------------------

namespace {

using Scopes = std::vector<json>;

// The state of a single render. The name is borrowed from the Template, which must outlive this
// object. scopes must not be empty, since Set writes to its last element.
struct Renderer {
  std::string_view name;
  Scopes scopes;
  std::string out;

  std::string err(int line, const std::string& what) const { return where(name, line) + what; }

  // Finds the first name in the scopes, then follows the remaining steps into that value. A name
  // that exists with a null value counts as found.
  Result<json> lookup(const Expr& e) const {
    const json* v = nullptr;
    // From the innermost scope outwards, so a loop variable hides a context entry of the same
    // name.
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      auto f = it->find(e.path[0]);
      if (f != it->end()) {
        v = &*f;
        break;
      }
    }
    std::string shown = e.path[0];
    if (!v) return fail(err(e.line, "'" + shown + "' is undefined"));
    for (std::size_t k = 1; k < e.path.size(); ++k) {
      const std::string& step = e.path[k];
      // Grows with the path so that an error shows the step that failed: g.photos.3.src on a list
      // of three reports 'g.photos.3', not the whole path.
      shown += "." + step;
      if (v->is_object()) {
        auto f = v->find(step);
        if (f == v->end()) return fail(err(e.line, "'" + shown + "' is undefined"));
        v = &*f;
      } else if (v->is_array() && !step.empty() && step[0] >= '0' && step[0] <= '9') {
        // The lexer lets a step begin with a digit only when it is all digits, so the conversion
        // reads the whole step. The index is zero-based and must be below the list's size.
        std::size_t idx = 0;
        auto [p, ec] = std::from_chars(step.data(), step.data() + step.size(), idx);
        if (ec != std::errc() || idx >= v->size()) return fail(err(e.line, "'" + shown + "' is undefined"));
        v = &(*v)[idx];
      } else {
        return fail(err(e.line, "'" + shown + "' is undefined"));
      }
    }
    return *v;
  }

  // Empty texts, lists and objects, zero and null count as false. Any non-empty text is true, even
  // "0" or "false".
  static bool truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
  }

  // Evaluates operands first and passes their first error straight up. Changes nothing in the
  // renderer, so the scopes a caller sees are the same before and after.
  Result<json> eval(const Expr& e) const {
    switch (e.kind) {
      case Expr::Kind::Literal: return e.literal;
      case Expr::Kind::Path: return lookup(e);
      case Expr::Kind::Not: {
        auto v = eval(*e.a);
        if (!v) return v;
        return json(!truthy(*v));
      }
      case Expr::Kind::And: {
        auto l = eval(*e.a);
        if (!l) return l;
        if (!truthy(*l)) return json(false);  // the right side may not exist then
        auto r = eval(*e.b);
        if (!r) return r;
        return json(truthy(*r));
      }
      case Expr::Kind::Compare: {
        auto l = eval(*e.a);
        if (!l) return l;
        auto r = eval(*e.b);
        if (!r) return r;
        // Equality works on any two values, and different types such as a text and a number are
        // simply unequal. The ordering operators below refuse anything but numbers.
        if (e.name == "==") return json(*l == *r);
        if (e.name == "!=") return json(*l != *r);
        if (!l->is_number() || !r->is_number()) return fail(err(e.line, "'" + e.name + "' compares numbers only"));
        const double a = l->get<double>(), b = r->get<double>();
        if (e.name == ">") return json(a > b);
        if (e.name == ">=") return json(a >= b);
        if (e.name == "<") return json(a < b);
        return json(a <= b);
      }
      case Expr::Kind::Filter: {
        auto v = eval(*e.a);
        if (!v) return v;
        if (e.name == "first") {
          if (!v->is_array()) return fail(err(e.line, "first needs a list"));
          // An empty list gives null instead of an error; null prints as nothing and tests as
          // false, so a template can check for it.
          return v->empty() ? json() : (*v)[0];
        }
        if (e.name == "length") {
          if (v->is_array() || v->is_object()) return json(v->size());
          if (v->is_string()) {
            std::size_t n = 0;  // characters, not bytes
            // In UTF-8 the bytes after the first of a character have the form 10xxxxxx and are
            // skipped. For "é", bytes C3 A9, only C3 counts, so the length is 1.
            for (unsigned char c : v->get_ref<const std::string&>()) n += (c & 0xC0) != 0x80;
            return json(n);
          }
          return fail(err(e.line, "length needs a list or a text"));
        }
        if (!v->is_string()) return fail(err(e.line, e.name + " needs a text"));
        const std::string& s = v->get_ref<const std::string&>();
        if (e.name == "js") return json(js_string_escape(s));
        // Only replace gets this far: the other three known filters have returned, and filtered()
        // has made sure both arguments exist and are texts.
        const std::string& from = e.args.at("from").get_ref<const std::string&>();
        const std::string& to = e.args.at("to").get_ref<const std::string&>();
        // An empty text is found at every position without moving on, so the loop below would
        // never end.
        if (from.empty()) return *v;
        std::string r;
        std::size_t at = 0;
        // The search resumes after each hit in the source text, so inserted text is not searched
        // again. With from="-" and to="+", "a-b-c" has hits at 1 and 3, and the tail "c" is added
        // after the loop.
        for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size())
          r.append(s, at, hit - at).append(to);
        r.append(s, at);
        return json(std::move(r));
      }
    }
    return json();
  }

  // Writes one value to the output. Unless the node is raw, the finished text goes through
  // html_escape, so values from the context cannot add markup.
  Status print(const Node& n) {
    auto v = eval(*n.expr);
    if (!v) return fail(v.error());
    std::string text;
    if (v->is_string()) text = v->get<std::string>();
    else if (v->is_boolean()) text = v->get<bool>() ? "true" : "false";
    else if (v->is_number_integer()) text = v->dump();
    else if (v->is_number_float()) {
      const double d = v->get<double>();
      // A float with a whole value loses its fraction: 3.0 prints as 3, while 2.5 stays 2.5.
      text = d == double(std::int64_t(d)) ? std::to_string(std::int64_t(d)) : v->dump();
    } else if (v->is_null()) text.clear();
    else return fail(err(n.line, "a list or object cannot be printed"));
    out += n.raw ? text : html_escape(text);
    return {};
  }

  // Runs the nodes in order and calls itself for the bodies of if and for. On an error it stops at
  // once; what is already in out stays there, and render() does not return it.
  Status run(const std::vector<std::unique_ptr<Node>>& nodes) {
    for (const auto& n : nodes) {
      switch (n->kind) {
        case Node::Kind::Text: out += n->text; break;
        case Node::Kind::Output:
          if (auto ok = print(*n); !ok) return ok;
          break;
        case Node::Kind::Set: {
          auto v = eval(*n->expr);
          if (!v) return fail(v.error());
          // Assigns in the innermost scope only. Inside a for the variable ends with that pass and
          // an outer one of the same name is just hidden; an if opens no scope, so a set in it
          // stays visible afterwards.
          scopes.back()[n->text] = std::move(*v);
          break;
        }
        case Node::Kind::If: {
          auto v = eval(*n->expr);
          if (!v) return fail(v.error());
          if (auto ok = run(truthy(*v) ? n->body : n->other); !ok) return ok;
          break;
        }
        case Node::Kind::For: {
          // The list is evaluated once, to a value of its own, so a set in the body cannot change
          // what is being walked.
          auto list = eval(*n->expr);
          if (!list) return fail(list.error());
          if (!list->is_array()) return fail(err(n->line, "for needs a list"));
          const std::size_t count = list->size();
          for (std::size_t i = 0; i < count; ++i) {
            // A fresh scope for each pass. For a list of two, the second pass has index0 1, index
            // 2, first false and last true.
            json scope = json::object();
            scope[n->text] = (*list)[i];
            scope["loop"] = {{"first", i == 0}, {"last", i + 1 == count}, {"index0", i}, {"index", i + 1},
                             {"length", count}};
            scopes.push_back(std::move(scope));
            auto ok = run(n->body);
            // Popped before the result is looked at, so the scopes are balanced on failure too.
            scopes.pop_back();
            if (!ok) return ok;
          }
          break;
        }
      }
    }
    return {};
  }
};

}  // namespace
}  // namespace detail

// Defined here and not in the header, because destroying the nodes in body_ needs the complete
// Node type, and the header only declares it.
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;
Template::~Template() = default;

// Alternates between a run of plain text and one tag until the text is used up. An if or for node
// stays in its stack frame while open and is attached to its parent only by its end tag.
Result<Template> Template::parse(std::string_view name, std::string_view text) {
  using detail::Node;
  Template t;
  t.name_ = std::string(name);
  std::vector<detail::Frame> stack;
  // The bottom frame stands for the template itself. Its null node makes else and the end tags
  // fail at top level, so it is never popped.
  stack.push_back({});
  int line = 1;
  // Gives the list that new nodes belong to right now. Ask again after any change to the stack,
  // since the answer depends on the top frame and its in_else.
  const auto target = [&]() -> std::vector<std::unique_ptr<Node>>& {
    detail::Frame& f = stack.back();
    if (!f.node) return t.body_;
    return f.in_else ? f.node->other : f.node->body;
  };
  const auto count_lines = [&](std::string_view s) {
    for (char c : s) line += c == '\n';
  };
  const auto error = [&](int at, const std::string& what) { return fail(detail::where(name, at) + what); };

  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t open = text.find('{', i);
    std::size_t tag = std::string_view::npos;
    // A brace counts as a tag only when { or % follows. Single braces, as in style rules or
    // scripts, are passed over and stay in the text.
    for (std::size_t k = open; k != std::string_view::npos && k + 1 < text.size(); k = text.find('{', k + 1)) {
      if (text[k + 1] == '{' || text[k + 1] == '%') {
        tag = k;
        break;
      }
    }
    const std::size_t stop = tag == std::string_view::npos ? text.size() : tag;
    if (stop > i) {
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::Text;
      n->line = line;
      n->text = std::string(text.substr(i, stop - i));
      count_lines(n->text);
      target().push_back(std::move(n));
    }
    if (tag == std::string_view::npos) break;
    const bool output = text[tag + 1] == '{';
    const std::string_view closer = output ? "}}" : "%}";
    const std::size_t end = text.find(closer, tag + 2);
    if (end == std::string_view::npos) return error(line, std::string("unclosed '") + (output ? "{{" : "{%") + "'");
    // In "{{ x }}" tag is 0 and end is 5, so inner is the three characters " x " and scanning goes
    // on at 7.
    const std::string_view inner = text.substr(tag + 2, end - tag - 2);
    // Saved before the tag's own line breaks are counted, so errors in a tag that spans several
    // lines name the line where it opens.
    const int at = line;
    count_lines(text.substr(tag, end + 2 - tag));
    i = end + 2;

    if (output) {
      auto e = detail::parse_expr(inner, at);
      if (!e) return error(at, e.error());
      if (!detail::js_only_last(**e, true)) return error(at, "js must be the last filter");
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::Output;
      n->line = at;
      n->raw = detail::ends_in_js(**e);
      n->expr = std::move(*e);
      target().push_back(std::move(n));
      continue;
    }

    const std::string_view stmt = detail::trim(inner);
    const std::string_view word = detail::first_word(stmt);
    const std::string_view rest = detail::trim(stmt.substr(word.size()));
    if (word == "if") {
      auto e = detail::parse_expr(rest, at);
      if (!e) return error(at, e.error());
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::If;
      n->line = at;
      n->expr = std::move(*e);
      stack.push_back({std::move(n), false});
    } else if (word == "else") {
      if (!rest.empty()) return error(at, "else takes nothing");
      detail::Frame& f = stack.back();
      // Also refuses an else directly inside a for, and a second else in the same if.
      if (!f.node || f.node->kind != Node::Kind::If || f.in_else) return error(at, "else without if");
      f.in_else = true;
    } else if (word == "endif" || word == "endfor") {
      if (!rest.empty()) return error(at, std::string(word) + " takes nothing");
      const auto want = word == "endif" ? Node::Kind::If : Node::Kind::For;
      if (!stack.back().node || stack.back().node->kind != want) return error(at, std::string(word) + " without its opening tag");
      // The node is taken out before its frame is popped; only after the pop does target() mean
      // the parent's list.
      auto n = std::move(stack.back().node);
      stack.pop_back();
      target().push_back(std::move(n));
    } else if (word == "for") {
      const std::string_view var = detail::first_word(rest);
      const std::string_view after = detail::trim(rest.substr(var.size()));
      if (!detail::valid_name(var) || detail::first_word(after) != "in") return error(at, "for needs 'name in list'");
      // Drops the word "in", which the test above has shown to be a whole word. With nothing after
      // it, parse_expr reports that a value is expected.
      auto e = detail::parse_expr(after.substr(2), at);
      if (!e) return error(at, e.error());
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::For;
      n->line = at;
      n->text = std::string(var);
      n->expr = std::move(*e);
      stack.push_back({std::move(n), false});
    } else if (word == "set") {
      // The first = is the assignment, so "x = a == b" sets x to the result of the comparison a ==
      // b.
      const std::size_t eq = rest.find('=');
      const std::string_view var = eq == std::string_view::npos ? rest : detail::trim(rest.substr(0, eq));
      if (eq == std::string_view::npos || !detail::valid_name(var)) return error(at, "set needs 'name = value'");
      auto e = detail::parse_expr(rest.substr(eq + 1), at);
      if (!e) return error(at, e.error());
      auto n = std::make_unique<Node>();
      n->kind = Node::Kind::Set;
      n->line = at;
      n->text = std::string(var);
      n->expr = std::move(*e);
      target().push_back(std::move(n));
    } else {
      return error(at, "unknown statement '" + std::string(word) + "'");
    }
  }
  if (stack.size() > 1) {
    // Of several open blocks, the innermost is the one reported, with the line of its opening tag.
    const Node& open = *stack.back().node;
    return error(open.line, std::string(open.kind == Node::Kind::If ? "if" : "for") + " is never closed");
  }
  return t;
}

// Leaves the template unchanged, so one parsed Template can be rendered many times with different
// contexts.
Result<std::string> Template::render(const nlohmann::json& context) const {
  if (!context.is_object()) return fail(detail::where(name_, 1) + "the context must be an object");
  // Two scopes to begin with: a copy of the context, and above it an empty object for top-level
  // set variables, which hide context entries without overwriting them.
  detail::Renderer r{name_, {context, json::object()}, {}};
  if (auto ok = r.run(body_); !ok) return fail(ok.error());
  return std::move(r.out);
}

}  // namespace ardeno::site
