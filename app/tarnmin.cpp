// tarnmin - a dummy job producer.
//
// Publishes the life-cycle records of one job (host, user, executable path,
// start time, comments, one counter per two-second tick, return code,
// status and stop time) into the monitoring table tarnJobExOutMessage, one
// SQL INSERT per record, through one stream producer.
//
//   tarnmin [ticks [jobId]]
//
// Exit status: 0 when every record was published, 1 when the producer
// could not be created or a record could not be published.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/producer/StreamProducer.h>
#include <zaminfo/producer/TimeInterval.h>

#include "JobRecordSite.h"

using zam::info::StreamProducer;
using zam::info::TELOException;
using zam::info::TimeInterval;

namespace {

// A number read the way atoi reads it (leading blanks, a sign, digits up to
// the first non-digit, 0 without digits). atoi leaves a value beyond int
// undefined (glibc wraps 4294967313 round to 17); this saturates instead.
int toInt(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int iJobId = toInt("42");
char acHostName[64] = "default";
char* acExecPath = nullptr;

namespace {

void printFailure(const char* what, const TELOException& failure) {
  std::printf("%s%s\n", what, failure.what());
  std::fflush(stdout);
}

// The host name from the system, or else the first word of /etc/HOSTNAME;
// "default" when neither gives one. The result is always terminated.
void lookUpHostName() {
  char name[sizeof acHostName];
  if (gethostname(name, sizeof name) == 0) {
    // A name that fills the buffer may come back unterminated.
    name[sizeof name - 1] = '\0';
    std::snprintf(acHostName, sizeof acHostName, "%s", name);
    return;
  }
  std::printf("Can't get hostname\n\n");
  FILE* file = std::fopen("/etc/HOSTNAME", "r");
  if (file == nullptr) {
    std::printf("Can't read hostname\n\n");
    return;
  }
  if (std::fscanf(file, "%63s", name) == 1) {
    std::snprintf(acHostName, sizeof acHostName, "%s", name);
  }
  std::fclose(file);
}

}  // namespace

// The publisher: owns the producer through which every record of the job
// is sent. The constructor creates and configures the producer and
// publishes the start records; finish() publishes the final ones. Only
// publishing raises (TELOException); destruction just deletes the producer,
// which closes its instance while it is connected.
class Tarn {
 public:
  Tarn();
  Tarn(const Tarn&) = delete;
  Tarn& operator=(const Tarn&) = delete;
  ~Tarn() = default;

  bool hasProducer() const { return pProducer != nullptr; }

  // Publishes one record; value must already be in SQL literal form.
  // Always returns 0.
  int updateJobParameter(int jobId, std::string group, std::string name, std::string value);

  // Publishes the return code, status and stop time.
  void finish();

 private:
  char acStartTime[32];
  char acJobId[50];
  char acTimeStamp[34] = "";
  std::unique_ptr<StreamProducer> pProducer;
  std::unique_ptr<TimeInterval> pInterval;
};

Tarn::Tarn() {
  std::snprintf(acStartTime, sizeof acStartTime, "%li", static_cast<long>(std::time(nullptr)));
  std::snprintf(acJobId, sizeof acJobId, "%d", iJobId);
  pInterval = std::make_unique<TimeInterval>();

  try {
    pProducer = std::make_unique<StreamProducer>();
  } catch (const TELOException& failure) {
    printFailure("Exception creating producer: ", failure);
    // Everything below needs the producer.
    return;
  }

  try {
    pProducer->declareTable(kTable, jobPredicate(acJobId));
  } catch (const TELOException& failure) {
    printFailure("Exception declaring table: ", failure);
  }

  try {
    pInterval->setBySeconds(2.0);
    pProducer->setMinRetentionPeriod(*pInterval);
    pInterval->setBySeconds(120.0);
    pProducer->setTerminationInterval(*pInterval);
  } catch (const TELOException& failure) {
    printFailure("Exception tweaking producer: ", failure);
  }

  updateJobParameter(iJobId, "JOB", "E_HOST", sqlLiteral(acHostName));
  updateJobParameter(iJobId, "JOB", "E_USR", "ExecUser");
  updateJobParameter(iJobId, "JOB", "E_PATH", sqlLiteral(acExecPath));
  updateJobParameter(iJobId, "JOB", "T_START", acStartTime);
}

int Tarn::updateJobParameter(int jobId, std::string group, std::string name, std::string value) {
  std::snprintf(acJobId, sizeof acJobId, "%d", jobId);
  std::snprintf(acTimeStamp, sizeof acTimeStamp, "%li", static_cast<long>(std::time(nullptr)));
  pProducer->insert(jobRecordInsert(acJobId, group, name, value, acTimeStamp));
  return 0;
}

void Tarn::finish() {
  updateJobParameter(iJobId, "JOB", "RET_CODE", "RetCode");
  updateJobParameter(iJobId, "JOB", "T_STAT", "TStat");
  // The stop time is the time stamp of the status record just published.
  updateJobParameter(iJobId, "JOB", "T_STOP", acTimeStamp);
}

int main(int argc, char** argv) {
  int ticks = argc > 1 ? toInt(argv[1]) : 0;
  if (ticks <= 0) ticks = 1;

  std::printf("tarnmin - the TARN dummy producer\n\nversion v2_3\n\n");

  if (argc > 2) {
    iJobId = toInt(argv[2]);
    if (iJobId <= 0) iJobId = toInt("42");
  }

  lookUpHostName();
  acExecPath = argv[0];

  // A failed record ends the run: the records after it are not attempted,
  // and leaving this block deletes the producer, which closes it.
  try {
    Tarn tarn;
    if (!tarn.hasProducer()) return 1;
    tarn.updateJobParameter(iJobId, "test", "comment", "I''ve started...");
    for (int i = 0; i < ticks; ++i) {
      std::printf("Waiting 2 seconds\n");
      std::fflush(stdout);
      (void)std::system("sleep 2s");
      char counter[16];
      std::snprintf(counter, sizeof counter, "%d", i);
      tarn.updateJobParameter(iJobId, "test", "counter", counter);
    }
    tarn.updateJobParameter(iJobId, "test", "comment", "... so I''ll finish.");
    tarn.finish();
  } catch (const TELOException& failure) {
    printFailure("Exception publishing record: ", failure);
    return 1;
  }
  return 0;
}
