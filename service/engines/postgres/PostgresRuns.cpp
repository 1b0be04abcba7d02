#include "engines/postgres/PostgresRuns.h"

#include <cctype>

#include "common/ServiceLog.h"
#include "storage/StorageError.h"
#include <zaminfo/common/MsgCat.h>

namespace telod {

using zam::info::MsgCat;

namespace {

// The job's runs, as the SQLite engine finds them (SqliteRuns).
const char* const kJob = "site = v_site AND db = v_db AND job = v_job AND ident = v_ident";

std::string keyOf(const std::string& start) {
  return "substr(encode(sha256(convert_to(v_site || chr(31) || v_db || chr(31) || v_job || "
         "chr(31) || v_ident || chr(31) || " + start + ", 'UTF8')), 'hex'), 1, 16)";
}

std::string noteFunction() {
  auto param = [](const std::string& name) -> std::string {
    if (name == "t") return "v_t";
    if (name == "name") return "p_name";
    if (name == "value") return "p_value";
    if (name == "num") return "v_num";
    return "v_run";
  };
  const std::string job = kJob;
  return std::string(
             "CREATE OR REPLACE FUNCTION telod_note(v_ident TEXT, p_site TEXT, p_db TEXT, "
             "p_job TEXT, p_grp TEXT, p_name TEXT, p_value TEXT, p_t BIGINT) RETURNS VOID "
             "LANGUAGE plpgsql AS $telod$\n"
             "DECLARE\n"
             "  v_site TEXT := COALESCE(p_site, ''); v_db TEXT := COALESCE(p_db, '');\n"
             "  v_job TEXT := COALESCE(p_job, ''); v_t BIGINT := COALESCE(p_t, 0);\n"
             "  v_run BIGINT; v_before TEXT; v_after TEXT; v_later BIGINT := 0;\n"
             "  v_num DOUBLE PRECISION;\n"
             "BEGIN\n"
             "  PERFORM pg_advisory_xact_lock(hashtext(v_site || chr(31) || v_db || chr(31) || "
             "v_job || chr(31) || v_ident));\n"
             "  IF p_value ~ '") + JobRuns::kNumberPattern + "' THEN v_num := CAST(p_value AS DOUBLE PRECISION); END IF;\n"
         "  IF p_name = 'E_HOST' THEN\n"
         "    SELECT count(*) INTO v_later FROM telod_run WHERE " + job + " AND start_t = v_t;\n"
         "    INSERT INTO telod_run (site, db, job, ident, run_key, start_t, ord, begin_t, last_t, "
         "quiet_after) VALUES (v_site, v_db, v_job, v_ident, " + keyOf("CAST(v_t AS TEXT)") +
         " || CASE WHEN v_later > 0 THEN '-' || v_later ELSE '' END, v_t, v_later, v_t, v_t, v_t) "
         "RETURNING id INTO v_run;\n"
         "  ELSE\n"
         "    SELECT id, end_state INTO v_run, v_before FROM telod_run WHERE " + job +
         " AND start_t <= v_t ORDER BY start_t DESC, ord DESC LIMIT 1;\n"
         "    IF v_run IS NULL THEN\n"
         "      SELECT id, end_state INTO v_run, v_before FROM telod_run WHERE " + job +
         " AND start_t IS NULL;\n"
         "    END IF;\n"
         "    IF v_run IS NULL THEN\n"
         "      INSERT INTO telod_run (site, db, job, ident, run_key, start_t, ord, begin_t, last_t, "
         "quiet_after) VALUES (v_site, v_db, v_job, v_ident, " + keyOf("'-'") +
         ", NULL, 0, v_t, v_t, v_t) RETURNING id INTO v_run;\n"
         "    END IF;\n"
         "  END IF;\n"
         "  v_before := COALESCE(v_before, '');\n"
         "  INSERT INTO telod_record (run, t, grp, name, value) VALUES (v_run, v_t, p_grp, p_name, "
         "p_value);\n"
         "  " + JobRuns::foldSql(param) + ";\n"
         "  " + JobRuns::deriveSql(param) + " INTO v_after;\n"
         "  IF v_before <> v_after THEN\n"
         "    IF v_before <> '' THEN INSERT INTO telod_run_count (state, n) VALUES (v_before, -1) "
         "ON CONFLICT (state) DO UPDATE SET n = telod_run_count.n + excluded.n; END IF;\n"
         "    IF v_after <> '' THEN INSERT INTO telod_run_count (state, n) VALUES (v_after, 1) "
         "ON CONFLICT (state) DO UPDATE SET n = telod_run_count.n + excluded.n; END IF;\n"
         "  END IF;\n"
         "END\n$telod$";
}

PgResult exec(PgPool::Lease& lease, const std::string& sql, ExecStatusType expected) {
  PgResult result(PQexec(lease.get(), sql.c_str()));
  if (!result || PQresultStatus(result.get()) != expected) {
    std::string why = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(lease.get());
    while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
    throw storageError(MsgCat::MSG24, "job runs: " + why);
  }
  return result;
}

void say(ServiceLog* log, const std::string& text) {
  if (log != nullptr && log->info()) log->line(text);
}

}  // namespace

void PostgresRuns::setUp(PgPool::Lease& lease, ServiceLog* log) {
  // Job ids past 2^31 (tarnrun's own) need the wider column; SQLite's
  // integers are 64-bit already.
  PgResult type = exec(lease,
                       "SELECT data_type FROM information_schema.columns WHERE table_schema = "
                       "current_schema() AND table_name = 'tarnjobexoutmessage' AND "
                       "column_name = 'tarnjobid'",
                       PGRES_TUPLES_OK);
  if (PQntuples(type.get()) == 1 && std::string(PQgetvalue(type.get(), 0, 0)) == "integer") {
    exec(lease, "ALTER TABLE tarnjobexoutmessage ALTER COLUMN tarnjobid TYPE BIGINT",
         PGRES_COMMAND_OK);
    say(log, "tarnJobExOutMessage.tarnJobId widened to BIGINT");
  }
  exec(lease, JobRuns::tablesSql(JobRuns::kPostgres), PGRES_COMMAND_OK);
  exec(lease, noteFunction(), PGRES_COMMAND_OK);
  PgResult built = exec(lease, "SELECT 1 FROM telod_meta WHERE name = 'runs'", PGRES_TUPLES_OK);
  if (PQntuples(built.get()) != 0) return;
  PgResult jobs = exec(lease,
                       "SELECT 1 FROM information_schema.tables WHERE table_schema = "
                       "current_schema() AND table_name = 'tarnjobexoutmessage'",
                       PGRES_TUPLES_OK);
  if (PQntuples(jobs.get()) != 0) {
    // Every job's records in time-stamp order, a second's in the order
    // they were stored.
    PgResult count = exec(lease,
                          "DO $telod$ DECLARE r RECORD; BEGIN FOR r IN SELECT * FROM "
                          "tarnjobexoutmessage ORDER BY tarndatabasehost, tarndatabasename, "
                          "tarnjobid, timestamp, ctid LOOP PERFORM telod_note('', "
                          "r.tarndatabasehost, r.tarndatabasename, CAST(r.tarnjobid AS TEXT), "
                          "r.paramgroup, r.paramname, r.paramvalue, CAST(r.timestamp AS BIGINT)); "
                          "END LOOP; END $telod$",
                          PGRES_COMMAND_OK);
    PgResult n = exec(lease, "SELECT count(*) FROM telod_record", PGRES_TUPLES_OK);
    say(log, std::string("job runs built from ") +
                 PQgetvalue(n.get(), 0, 0) + " records");
  }
  exec(lease, "INSERT INTO telod_meta (name, value) VALUES ('runs', '1')", PGRES_COMMAND_OK);
}

}  // namespace telod
