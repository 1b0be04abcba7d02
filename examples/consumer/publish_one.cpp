// publish_one: the smallest program on the producer client library.
//
//   publish_one JOBID
//
// Creates a stream producer on the servlet that $TELO_PROPS/telo.props
// names, declares the job table for JOBID, inserts one record and closes the
// producer. Exit status 0 when the record was stored, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zaminfo/Version.h>
#include <zaminfo/common/TELOException.h>
#include <zaminfo/producer/StreamProducer.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: publish_one JOBID\n");
    return 2;
  }
  const std::string jobId = std::to_string(std::atoi(argv[1]));
  try {
    // A producer is one instance on the servlet; deleting it (here: leaving
    // the block) closes that instance.
    zam::info::StreamProducer producer;
    producer.declareTable("tarnJobExOutMessage",
                          "WHERE (tarnDatabaseHost='example.org' AND "
                          "tarnDatabaseName='publish_one' AND tarnJobId=" + jobId + ")");
    producer.insert("INSERT into tarnJobExOutMessage VALUES ('example.org','publish_one','" +
                    jobId + "','JOB','E_LIB','zaminfo " ZAMINFO_VERSION "','0');");
    producer.close();
  } catch (const zam::info::TELOException& failure) {
    std::fprintf(stderr, "publish_one: %s\n", failure.what());
    return 1;
  }
  std::printf("stored one record for job %s\n", jobId.c_str());
  return 0;
}
