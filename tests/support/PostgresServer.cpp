/*
 * Runs initdb, pg_ctl and psql as child processes to create, control and query a throwaway
 * cluster. start() finds the programs, picks a user, makes the scratch directory, initialises the
 * cluster and launches it, in that order, since each step needs the ones before. run() switches to
 * the chosen user for initdb and pg_ctl, while psql() connects over TCP as the current user.
 * running_ tells stop(), serverPid() and the destructor whether there is a server to deal with.
 */
#include "support/PostgresServer.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/ChildProcess.h"
#include "support/Loopback.h"

namespace testsupport {

namespace {

std::string findBin() {
  // Debian keeps each major version's programs apart; the newest wins.
  std::string best;
  // With an error code, a missing directory gives an empty loop instead of an exception, and
  // start() then reports that no server is installed.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    const std::string bin = entry.path().string() + "/bin";
    if (::access((bin + "/pg_ctl").c_str(), X_OK) == 0 && bin > best) best = bin;
  }
  return best;
}

}  // namespace

bool PostgresServer::run(const std::vector<std::string>& command, std::string* output) const {
  std::vector<std::string> args;
  std::string program = command.front();
  // With a user set, the whole command becomes arguments of runuser: pg_ctl stop turns into
  // runuser -u postgres -- pg_ctl stop. The "--" keeps runuser from taking the command's options
  // as its own.
  if (!user_.empty()) {
    program = "/usr/sbin/runuser";
    args = {"-u", user_, "--"};
    args.insert(args.end(), command.begin(), command.end());
  } else {
    args.assign(command.begin() + 1, command.end());
  }
  std::vector<std::string> env = baseEnvironment();
  env.push_back("LC_ALL=C");
  const ChildResult result = runChild(program, args, env);
  if (output != nullptr) *output = result.out + result.err;
  return result.status == 0;
}

std::unique_ptr<PostgresServer> PostgresServer::start(std::string& whyNot, const Options& options) {
  // Owned from here on, so every early return below runs the destructor, which removes the scratch
  // directory once dir_ is set.
  std::unique_ptr<PostgresServer> server(new PostgresServer);
  server->options_ = options;
  server->bin_ = findBin();
  if (server->bin_.empty()) {
    whyNot = "no PostgreSQL server installed (pg_ctl not found under /usr/lib/postgresql)";
    return nullptr;
  }
  if (::geteuid() == 0) {
    for (const char* name : {"postgres", "nobody"}) {
      if (::getpwnam(name) != nullptr) {
        server->user_ = name;
        break;
      }
    }
    if (server->user_.empty()) {
      whyNot = "running as root and no unprivileged user to run the server as";
      return nullptr;
    }
  }
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tarnmin-pg-XXXXXX").string();
  // mkdtemp() replaces the X's in place, so it needs a writable string. dir_ is set only after it
  // succeeds, because the destructor deletes whatever dir_ names.
  if (::mkdtemp(pattern.data()) == nullptr) {
    whyNot = "cannot make a scratch directory";
    return nullptr;
  }
  server->dir_ = pattern;
  // The server's user must reach and own its directory.
  ::chmod(server->dir_.c_str(), 0755);
  if (!server->user_.empty()) {
    const passwd* user = ::getpwnam(server->user_.c_str());
    if (::chown(server->dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
      whyNot = "cannot hand the scratch directory to " + server->user_;
      return nullptr;
    }
  }
  std::string output;
  // The database user is named postgres whichever system user runs initdb, and trust lets uri(),
  // keywords() and psql() connect without a password. Flushing to disk is skipped because the
  // cluster does not outlive the object.
  if (!server->run({server->bin_ + "/initdb", "-D", server->dir_ + "/data", "-A", "trust", "-U",
                    "postgres", "-E", "UTF8", "--locale=C", "--no-sync"},
                   &output)) {
    whyNot = "initdb failed: " + output;
    return nullptr;
  }
  // A port taken between our look-up and the server's bind fails the start:
  // try a few.
  for (int attempt = 0; attempt < 3 && !server->running_; ++attempt) {
    server->port_ = freeLoopbackPort();
    server->running_ = server->startServer();
  }
  if (!server->running_) {
    // The server's own messages go to this file, not to pg_ctl's output. It must be read before
    // returning, as the destructor deletes it.
    std::ifstream log(server->dir_ + "/server.log");
    std::ostringstream text;
    text << log.rdbuf();
    whyNot = "the server did not start: " + text.str();
    return nullptr;
  }
  return server;
}

bool PostgresServer::startServer() {
  std::string settings = "-p " + std::to_string(port_) + " -k " + dir_ +
                         " -c listen_addresses=127.0.0.1";
  for (const std::string& setting : options_.settings) settings += " -c " + setting;
  // -w waits up to 30 s for the server to be ready, so success means it can be connected to.
  return run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-t", "30",
              "-o", settings, "start"});
}

bool PostgresServer::stop() {
  if (!running_) return true;
  // If pg_ctl fails, running_ stays true and the destructor tries again.
  running_ = !run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "30", "stop"});
  return !running_;
}

bool PostgresServer::restart() {
  // stop() is also true for a server already stopped, so restart() starts that one too. port_ and
  // dir_ do not change, which keeps earlier uri() results valid.
  if (!stop()) return false;
  running_ = startServer();
  return running_;
}

PostgresServer::~PostgresServer() {
  if (running_) {
    // Immediate mode skips the shutdown checkpoint, whose result would be deleted anyway. The
    // server must be gone before its directory is removed.
    run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "30", "stop"});
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string PostgresServer::uri() const {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

std::string PostgresServer::keywords() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
}

long PostgresServer::serverPid() const {
  if (!running_) return -1;
  // The first line of the lock file the server keeps in its data directory.
  std::ifstream lock(dir_ + "/data/postmaster.pid");
  long pid = -1;
  // Judged by the stream, not by pid, since a failed extraction can store 0 there. A missing file
  // gives -1 as well.
  return lock >> pid ? pid : -1;
}

std::string PostgresServer::psql(const std::string& sql) const {
  // -X ignores the user's psqlrc, and the quiet, unaligned and tuples-only options leave just the
  // rows: "SELECT 1" returns "1" and a newline.
  const ChildResult result =
      runChild(bin_ + "/psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1",
                                "-p", std::to_string(port_), "-U", "postgres", "-d", "postgres",
                                "-c", sql},
               baseEnvironment());
  if (result.status != 0) throw std::runtime_error("psql failed: " + result.err);
  return result.out;
}

void PostgresServer::createTablespace(const std::string& name, const std::string& dir) const {
  // The server keeps its files there as its own user, and checks that it
  // owns the directory.
  if (!user_.empty()) {
    // Giving a directory away takes root, and user_ is set only when this process is root.
    // Otherwise the server runs as ourselves, and dir must already be ours.
    const passwd* user = ::getpwnam(user_.c_str());
    if (user == nullptr || ::chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + dir + " to " + user_);
    }
  }
  ::chmod(dir.c_str(), 0700);
  psql("CREATE TABLESPACE " + name + " LOCATION '" + dir + "'");
}

}  // namespace testsupport
