// An FTP server in memory for the publish walk's tests: a tree of folders, files and links, sessions
// with a current folder, refusals by path and operation, and listings that may misdescribe links.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "publish/session_int.hpp"

namespace ardeno::publish::testing_ftp {

using namespace ardeno::publish::detail;

struct Node {
  bool folder = false;
  std::string bytes;
  std::map<std::string, Node> children;
  std::string link_to;  // a link: the absolute path it points at
};

class FakeServer {
 public:
  FakeServer() { root.folder = true; }

  Node root;
  // Paths ("/site/a") whose operation the server refuses: "CWD", "RETR", "DELE", "STOR", "LIST", "CDUP",
  // "MKD", "PWD", "MDTM", "SIZE".
  std::set<std::pair<std::string, std::string>> refused;
  // The listing calls a link to a folder a folder, as a server that describes links by their target.
  bool links_listed_as_folders = false;
  // PWD after entering a link names the link's own path (a server that keeps the path as typed)
  // instead of where it led.
  bool pwd_keeps_link_path = false;
  // Extra listing entries per folder path, for names no real tree can hold (CR, LF, NUL, "/").
  std::map<std::string, std::vector<std::string>> extra_entries;
  // Paths that listings leave out, as an entry made after the listing was read.
  std::set<std::string> unlisted;
  // Whether listings give the size of a file.
  bool sizes_listed = true;
  // Paths whose fetch reports success after the first half of the file, or after the file and more.
  std::set<std::string> short_sends;
  std::set<std::string> long_sends;
  // DELE answers success and deletes nothing.
  bool dele_noop = false;
  // Another writer: called with each command as the log records it, before the server carries it out.
  std::function<void(const std::string& command)> on_command;
  std::vector<std::string> log;
  int sessions = 0;
  int quits = 0;

  void put_file(const std::string& path, std::string bytes) {
    Node* n = &root;
    auto parts = split(path);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      n = &n->children[parts[i]];
      n->folder = true;
    }
    Node& f = n->children[parts.back()];
    f.folder = false;
    f.bytes = std::move(bytes);
  }
  void put_link(const std::string& path, const std::string& target) {
    put_folder(path);
    Node* n = find(split(path));
    n->folder = false;
    n->link_to = target;
  }
  void put_folder(const std::string& path) {
    Node* n = &root;
    for (const auto& p : split(path)) {
      n = &n->children[p];
      n->folder = true;
    }
  }
  Node* find(const std::vector<std::string>& parts) {
    Node* n = &root;
    for (const auto& p : parts) {
      if (!n->folder) return nullptr;
      auto it = n->children.find(p);
      if (it == n->children.end()) return nullptr;
      n = &it->second;
    }
    return n;
  }
  // The path with every link on the way replaced by its target.
  std::vector<std::string> resolved(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) {
      out.push_back(p);
      Node* n = find(out);
      if (n && !n->link_to.empty()) out = split(n->link_to);
    }
    return out;
  }
  Node* find(const std::string& path) { return find(split(path)); }

  // Every file below path as "relative/path" -> bytes, and every folder as "relative/path/" -> "".
  std::map<std::string, std::string> flatten(const std::string& path = "/") {
    std::map<std::string, std::string> out;
    if (Node* n = find(path)) walk(*n, "", out);
    return out;
  }

  static std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
      std::size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      if (j > i) out.emplace_back(path.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }
  static std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
  }

 private:
  static void walk(const Node& n, const std::string& prefix, std::map<std::string, std::string>& out) {
    for (const auto& [name, child] : n.children) {
      if (!child.link_to.empty()) {
        out[prefix + name + "@"] = child.link_to;
      } else if (child.folder) {
        out[prefix + name + "/"] = "";
        walk(child, prefix + name + "/", out);
      } else {
        out[prefix + name] = child.bytes;
      }
    }
  }
};

class FakeSession final : public FtpSession {
 public:
  explicit FakeSession(FakeServer& server) : s_(server) { ++s_.sessions; }

  Status cwd(std::string_view dir) override {
    auto target = resolve(dir);
    record("CWD " + FakeServer::join(target));
    auto real = s_.resolved(target);
    Node* n = s_.find(real);
    if (!n || !n->folder || refused("CWD", target)) return fail("550 " + std::string(dir) + ": not a folder");
    stack_.push_back(cur_);
    cur_ = s_.pwd_keeps_link_path ? target : real;
    return {};
  }
  Result<std::string> pwd() override {
    record("PWD");
    if (refused("PWD", cur_)) return fail("550 PWD refused");
    return FakeServer::join(cur_);
  }
  bool lost() const override { return false; }
  Status cdup() override {
    record("CDUP");
    if (refused("CDUP", cur_)) return fail("550 CDUP refused");
    if (!stack_.empty()) {
      cur_ = stack_.back();
      stack_.pop_back();
    } else if (!cur_.empty()) {
      cur_.pop_back();
    }
    return {};
  }
  Result<RemoteListing> list(std::uint64_t most) override {
    record("LIST " + FakeServer::join(cur_));
    if (refused("LIST", cur_)) return fail("550 LIST refused");
    Node* n = s_.find(s_.resolved(cur_));
    RemoteListing listing;
    std::vector<RemoteEntry>& out = listing.entries;
    if (!n) return listing;
    for (const auto& [name, child] : n->children) {
      if (s_.unlisted.contains(FakeServer::join(cur_) + (cur_.empty() ? "" : "/") + name)) continue;
      RemoteEntry e;
      e.name = name;
      if (!child.link_to.empty()) {
        Node* target = s_.find(s_.resolved(FakeServer::split(child.link_to)));
        e.kind = s_.links_listed_as_folders && target && target->folder ? RemoteKind::folder : RemoteKind::other;
        e.why = "a link is not followed";
      } else if (child.folder) {
        e.kind = RemoteKind::folder;
      } else {
        e.kind = RemoteKind::file;
        if (s_.sizes_listed) e.size = child.bytes.size();
      }
      out.push_back(std::move(e));
    }
    if (auto it = s_.extra_entries.find(FakeServer::join(cur_)); it != s_.extra_entries.end())
      for (const auto& name : it->second) out.push_back({name, RemoteKind::file, std::nullopt, "", ""});
    if (out.size() > most) return RemoteListing{{}, true};
    return listing;
  }
  Result<std::uint64_t> size(std::string_view name) override {
    auto target = resolve(name);
    record("SIZE " + FakeServer::join(target));
    Node* n = s_.find(s_.resolved(target));
    if (refused("SIZE", target)) return fail("550 SIZE refused");
    if (!n || n->folder) return fail("550 " + std::string(name) + ": not a plain file");
    return n->bytes.size();
  }
  Status retrieve(std::string_view name, const Sink& sink) override {
    auto target = resolve(name);
    record("RETR " + FakeServer::join(target));
    Node* n = s_.find(s_.resolved(target));
    if (!n || n->folder || refused("RETR", target)) return fail("550 " + std::string(name) + ": cannot fetch");
    // In pieces, as a data connection delivers them.
    const std::string sent = s_.short_sends.contains(FakeServer::join(target))  ? n->bytes.substr(0, n->bytes.size() / 2)
                             : s_.long_sends.contains(FakeServer::join(target)) ? n->bytes + "more"
                                                                                : n->bytes;
    std::string_view rest = sent;
    while (!rest.empty()) {
      auto piece = rest.substr(0, 7);
      if (auto r = sink(piece); !r) return fail("write aborted");
      rest.remove_prefix(piece.size());
    }
    return {};
  }
  Result<bool> has_file(std::string_view path) override {
    auto target = resolve(path);
    record("MDTM " + FakeServer::join(target));
    if (refused("MDTM", target)) return fail("500 MDTM refused");
    Node* n = s_.find(s_.resolved(target));
    return n && !n->folder;
  }
  Status store(std::string_view name, const Source& source) override {
    auto target = resolve(name);
    record("STOR " + FakeServer::join(target));
    if (refused("STOR", target)) return fail("553 " + std::string(name) + ": cannot store");
    std::string bytes;
    char buf[4096];
    for (;;) {
      auto got = source(buf, sizeof buf);
      if (!got) return fail("read aborted");
      if (*got == 0) break;
      bytes.append(buf, *got);
    }
    Node* parent = s_.find(s_.resolved(cur_));
    if (!parent || !parent->folder) return fail("553 no such folder");
    Node& f = parent->children[std::string(name)];
    f.folder = false;
    f.bytes = std::move(bytes);
    return {};
  }
  Status dele(std::string_view name) override {
    auto target = resolve(name);
    record("DELE " + FakeServer::join(target));
    Node* parent = s_.find(s_.resolved(cur_));
    Node* n = s_.find(s_.resolved(target));
    if (!n || n->folder || refused("DELE", target)) return fail("550 " + std::string(name) + ": cannot delete");
    if (!s_.dele_noop) parent->children.erase(std::string(name));
    return {};
  }
  Status mkd(std::string_view name) override {
    auto target = resolve(name);
    record("MKD " + FakeServer::join(target));
    Node* parent = s_.find(s_.resolved(cur_));
    if (!parent || s_.find(target) || refused("MKD", target)) return fail("550 " + std::string(name) + ": exists");
    parent->children[std::string(name)].folder = true;
    return {};
  }
  Status rmd(std::string_view name) override {
    auto target = resolve(name);
    record("RMD " + FakeServer::join(target));
    Node* parent = s_.find(s_.resolved(cur_));
    Node* n = s_.find(s_.resolved(target));
    if (!n || !n->folder || !n->children.empty()) return fail("550 " + std::string(name) + ": not empty");
    parent->children.erase(std::string(name));
    return {};
  }
  Status quit() override {
    record("QUIT");
    ++s_.quits;
    return {};
  }

 private:
  std::vector<std::string> resolve(std::string_view dir) const {
    std::vector<std::string> out = dir.starts_with('/') ? std::vector<std::string>{} : cur_;
    for (auto& p : FakeServer::split(dir)) {
      if (p == "..") {
        if (!out.empty()) out.pop_back();
      } else if (p != ".") {
        out.push_back(p);
      }
    }
    return out;
  }
  void record(const std::string& command) {
    s_.log.push_back(command);
    if (s_.on_command) s_.on_command(command);
  }
  bool refused(const std::string& op, const std::vector<std::string>& path) const {
    return s_.refused.count({op, FakeServer::join(path)}) > 0;
  }

  FakeServer& s_;
  std::vector<std::string> cur_;
  std::vector<std::vector<std::string>> stack_;
};

inline FtpConnector fake_connector(FakeServer& server) {
  return [&server](const site::FtpConfig&, const PublishLimits&,
                   const PublishDeadline*) -> Result<std::unique_ptr<FtpSession>> {
    return std::unique_ptr<FtpSession>(std::make_unique<FakeSession>(server));
  };
}

}  // namespace ardeno::publish::testing_ftp
