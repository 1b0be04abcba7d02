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

// telod_write(run, before, fresh) writes a run's summary folded in memory,
// with what the list sorts and filters on, and counts its end state if it
// changed from before; returns the end state. A fresh run (started by the
// batch and not yet in the table) is inserted whole: written once, with
// its final values, its indexes take one entry each instead of an insert's
// and then a non-HOT update's.
std::string putFunction() {
  return std::string(
             "DROP FUNCTION IF EXISTS telod_put(telod_run, TEXT);\n"
             "CREATE OR REPLACE FUNCTION telod_write(r telod_run, v_before TEXT, v_fresh BOOLEAN) "
             "RETURNS TEXT LANGUAGE plpgsql AS $telod$\n"
             "BEGIN\n"
             "  r.cpu_s := CASE WHEN r.cpu_user < 0 AND r.cpu_sys < 0 THEN -1 ELSE "
             "GREATEST(r.cpu_user, 0) + GREATEST(r.cpu_sys, 0) END;\n"
             "  r.elapsed := CASE WHEN r.elapsed_rec >= 0 THEN r.elapsed_rec ELSE r.last_t - r.begin_t END;\n"
             "  r.quiet_after := r.last_t + ") +
         std::to_string(JobRuns::kSilentIntervals) +
         " * CASE WHEN r.interval_s > 0 THEN r.interval_s ELSE " +
         std::to_string(JobRuns::kDefaultIntervalSeconds) +
         " END;\n"
         "  r.end_state := CASE WHEN r.ended = 0 THEN '' "
         "WHEN upper(r.status) LIKE 'SIGNALED%' THEN 'signaled' "
         "WHEN upper(r.status) LIKE 'FAILED%' THEN 'failed' "
         "WHEN upper(r.status) LIKE 'DONE%' THEN 'done' "
         "WHEN r.ret_num IS NULL OR r.ret_num = 0 THEN 'done' ELSE 'failed' END;\n"
         "  IF v_fresh THEN\n"
         "    INSERT INTO telod_run VALUES (r.*);\n"
         "  ELSE\n"
         "  UPDATE telod_run SET begin_t = r.begin_t, last_t = r.last_t, records = r.records, "
         "exec_host = r.exec_host, usr = r.usr, batch = r.batch, ret_code = r.ret_code, "
         "status = r.status, ret_num = r.ret_num, ended = r.ended, end_state = r.end_state, "
         "interval_s = r.interval_s, alloc_cpus = r.alloc_cpus, alloc_mem_kb = r.alloc_mem_kb, "
         "cpu_user = r.cpu_user, cpu_sys = r.cpu_sys, cpu_s = r.cpu_s, max_rss_kb = r.max_rss_kb, "
         "elapsed_rec = r.elapsed_rec, elapsed = r.elapsed, quiet_after = r.quiet_after, "
         "arrived = r.arrived, keep_until = r.keep_until "
         "WHERE id = r.id;\n"
         "  END IF;\n"
         "  IF v_before <> r.end_state THEN\n"
         "    IF v_before <> '' THEN INSERT INTO telod_run_count (state, n) VALUES (v_before, -1) "
         "ON CONFLICT (state) DO UPDATE SET n = telod_run_count.n + excluded.n; END IF;\n"
         "    IF r.end_state <> '' THEN INSERT INTO telod_run_count (state, n) VALUES (r.end_state, 1) "
         "ON CONFLICT (state) DO UPDATE SET n = telod_run_count.n + excluded.n; END IF;\n"
         "  END IF;\n"
         "  RETURN r.end_state;\n"
         "END\n$telod$";
}

// A fresh run's row as the table's defaults make it (JobRuns::tablesSql),
// in the PL/pgSQL variable r: its id drawn from the table's identity.
std::string freshRun(const std::string& start, const std::string& ord, const std::string& key) {
  return "      r := NULL; r.id := nextval(v_ids); r.site := v_site; r.db := v_db; r.job := v_job; "
         "r.ident := v_ident; r.run_key := " + key + "; r.start_t := " + start + "; r.ord := " + ord +
         "; r.begin_t := v_t; r.last_t := v_t; r.records := 0; r.exec_host := ''; r.usr := ''; "
         "r.batch := ''; r.ret_code := ''; r.status := ''; r.ret_num := NULL; r.ended := 0; "
         "r.end_state := ''; r.interval_s := 0; r.alloc_cpus := 0; r.alloc_mem_kb := 0; "
         "r.cpu_user := -1; r.cpu_sys := -1; r.cpu_s := -1; r.max_rss_kb := -1; "
         "r.elapsed_rec := -1; r.elapsed := 0; r.quiet_after := v_t; r.arrived := 0; "
         "r.keep_until := 0;\n";
}

// telod_note_batch notes a transaction's records, given as arrays of their
// fields, in their runs: the run a record joins is found as the SQLite
// engine finds it (SqliteRuns), folded in memory while the next records
// join it too, and written once when the batch moves on to another run. A
// run the batch starts reaches the table then, unless a look-up of its job
// needs it there first.
std::string noteFunction() {
  const std::string job = kJob;
  const std::string kLargest = std::to_string(JobRuns::kLargestValue);
  return std::string(
             "CREATE OR REPLACE FUNCTION telod_note_batch(p_ident TEXT[], p_site TEXT[], "
             "p_db TEXT[], p_job TEXT[], p_grp TEXT[], p_name TEXT[], p_value TEXT[], "
             "p_t BIGINT[], p_keep BIGINT[]) RETURNS VOID LANGUAGE plpgsql AS $telod$\n"
             "DECLARE\n"
             // Arrival by the database server's clock: one clock for all
             // replicas.
             "  v_now BIGINT := CAST(extract(epoch FROM now()) AS BIGINT); v_keep BIGINT;\n"
             "  r telod_run; v_have BOOLEAN := false; v_latest BOOLEAN := false;\n"
             "  v_before TEXT := ''; v_ident TEXT; v_site TEXT; v_db TEXT; v_job TEXT; v_t BIGINT;\n"
             "  v_name TEXT; v_value TEXT; v_num DOUBLE PRECISION; v_id BIGINT; v_later BIGINT;\n"
             "  v_same BOOLEAN; v_fresh BOOLEAN := false; v_runs BIGINT[] := '{}';\n"
             "  v_ids TEXT := pg_get_serial_sequence('telod_run', 'id');\n"
             "BEGIN\n"
             "  FOR i IN 1 .. COALESCE(array_length(p_name, 1), 0) LOOP\n"
             "    v_ident := COALESCE(p_ident[i], ''); v_site := COALESCE(p_site[i], '');\n"
             "    v_db := COALESCE(p_db[i], ''); v_job := COALESCE(p_job[i], '');\n"
             "    v_t := COALESCE(p_t[i], 0); v_name := p_name[i]; v_value := p_value[i];\n"
             "    IF v_t > ") + kLargest + " OR v_t < -" + kLargest + " THEN v_t := 0; END IF;\n"
             "    v_num := NULL;\n"
             "    IF v_value ~ '" + JobRuns::kNumberPattern + "' THEN v_num := CAST(v_value AS DOUBLE PRECISION); END IF;\n"
             "    IF abs(v_num) > " + kLargest + " THEN v_num := NULL; END IF;\n"
         "    v_same := v_have AND r.site = v_site AND r.db = v_db AND r.job = v_job AND r.ident = v_ident;\n"
         "    IF NOT v_same THEN\n"
         "      PERFORM pg_advisory_xact_lock(hashtext(v_site || chr(31) || v_db || chr(31) || "
         "v_job || chr(31) || v_ident));\n"
         "    END IF;\n"
         "    IF v_name = 'E_HOST' THEN\n"
         "      IF v_have THEN PERFORM telod_write(r, v_before, v_fresh); END IF;\n"
         // One past the greatest ordinal of the second, not their count,
         // which retention's removals would turn into one in use.
         "      SELECT coalesce(max(ord) + 1, 0) INTO v_later FROM telod_run WHERE " + job +
         " AND start_t = v_t;\n" +
         freshRun("v_t", "v_later", keyOf("CAST(v_t AS TEXT)") +
                                          " || CASE WHEN v_later > 0 THEN '-' || v_later ELSE '' END") +
         "      v_have := true; v_before := ''; v_fresh := true;\n"
         "      v_latest := NOT EXISTS (SELECT 1 FROM telod_run WHERE " + job + " AND start_t > v_t);\n"
         "    ELSIF NOT (v_same AND v_latest AND r.start_t IS NOT NULL AND v_t >= r.start_t) THEN\n"
         // The look-ups below read the table: a fresh run goes there first.
         "      IF v_fresh THEN v_before := telod_write(r, v_before, true); v_fresh := false; END IF;\n"
         "      v_id := NULL;\n"
         "      SELECT id INTO v_id FROM telod_run WHERE " + job +
         " AND start_t <= v_t ORDER BY start_t DESC, ord DESC LIMIT 1;\n"
         "      IF v_id IS NULL THEN\n"
         "        SELECT id INTO v_id FROM telod_run WHERE " + job + " AND start_t IS NULL;\n"
         "      END IF;\n"
         "      IF NOT (v_have AND v_id IS NOT NULL AND v_id = r.id) THEN\n"
         "        IF v_have THEN PERFORM telod_write(r, v_before, false); END IF;\n"
         "        IF v_id IS NULL THEN\n"
         "          INSERT INTO telod_run (site, db, job, ident, run_key, start_t, ord, begin_t, "
         "last_t, quiet_after) VALUES (v_site, v_db, v_job, v_ident, " + keyOf("'-'") +
         ", NULL, 0, v_t, v_t, v_t) RETURNING * INTO r;\n"
         "        ELSE\n"
         "          SELECT * INTO r FROM telod_run WHERE id = v_id;\n"
         "        END IF;\n"
         "        v_have := true; v_before := r.end_state;\n"
         "        v_latest := r.start_t IS NOT NULL AND NOT EXISTS (SELECT 1 FROM telod_run WHERE " +
         job + " AND (start_t > r.start_t OR (start_t = r.start_t AND ord > r.ord)));\n"
         "      END IF;\n"
         "    END IF;\n"
         // The records' copies go in together at the end, in their order:
         // one statement for the batch instead of one for each record.
         "    v_runs[i] := r.id;\n"
         // The fold: as JobRuns::fold, in PostgreSQL's arithmetic.
         "    r.records := r.records + 1;\n"
         "    IF v_t > r.last_t THEN r.last_t := v_t; END IF;\n"
         "    IF r.start_t IS NULL AND v_t < r.begin_t THEN r.begin_t := v_t; END IF;\n"
         "    CASE v_name\n"
         "      WHEN 'E_HOST' THEN r.exec_host := COALESCE(v_value, '');\n"
         "      WHEN 'E_USR' THEN r.usr := COALESCE(v_value, '');\n"
         "      WHEN 'E_BATCH_ID' THEN r.batch := COALESCE(v_value, '');\n"
         "      WHEN 'RET_CODE' THEN r.ret_code := COALESCE(v_value, ''); r.ret_num := v_num; r.ended := 1;\n"
         "      WHEN 'T_STAT' THEN r.status := COALESCE(v_value, ''); r.ended := 1;\n"
         "      WHEN 'T_STOP' THEN r.ended := 1;\n"
         "      WHEN 'INTERVAL' THEN IF v_num IS NOT NULL THEN r.interval_s := CAST(trunc(v_num) AS BIGINT); END IF;\n"
         "      WHEN 'ALLOC_CPUS' THEN IF v_num IS NOT NULL THEN r.alloc_cpus := CAST(trunc(v_num) AS BIGINT); END IF;\n"
         "      WHEN 'ALLOC_MEM_KB' THEN IF v_num IS NOT NULL THEN r.alloc_mem_kb := CAST(trunc(v_num) AS BIGINT); END IF;\n"
         // Counters of a run only grow: the greatest value seen is the latest.
         "      WHEN 'CPU_USER' THEN IF v_num > r.cpu_user THEN r.cpu_user := v_num; END IF;\n"
         "      WHEN 'CPU_SYS' THEN IF v_num > r.cpu_sys THEN r.cpu_sys := v_num; END IF;\n"
         "      WHEN 'RSS_KB', 'MAX_RSS_KB' THEN IF v_num > r.max_rss_kb THEN r.max_rss_kb := trunc(v_num); END IF;\n"
         "      WHEN 'ELAPSED' THEN IF v_num > r.elapsed_rec THEN r.elapsed_rec := v_num; END IF;\n"
         "      ELSE NULL;\n"
         "    END CASE;\n"
         "    r.arrived := GREATEST(r.arrived, v_now);\n"
         "    v_keep := COALESCE(p_keep[i], 0);\n"
         "    r.keep_until := GREATEST(r.keep_until, CASE WHEN v_keep > 9223372036854775807 - v_now "
         "THEN 9223372036854775807 ELSE v_now + v_keep END);\n"
         "  END LOOP;\n"
         "  IF v_have THEN PERFORM telod_write(r, v_before, v_fresh); END IF;\n"
         "  INSERT INTO telod_record (run, t, grp, name, value) SELECT c.run, COALESCE(c.t, 0), "
         "c.grp, c.name, c.value FROM unnest(v_runs, p_t, p_grp, p_name, p_value) "
         "WITH ORDINALITY AS c(run, t, grp, name, value, n) ORDER BY c.n;\n"
         "END\n$telod$;\n"
         // One record at a time, for a replica of an earlier telod on the
         // same database.
         "CREATE OR REPLACE FUNCTION telod_note(v_ident TEXT, p_site TEXT, p_db TEXT, "
         "p_job TEXT, p_grp TEXT, p_name TEXT, p_value TEXT, p_t BIGINT) RETURNS VOID "
         "LANGUAGE sql AS $telod$ SELECT telod_note_batch(ARRAY[v_ident], ARRAY[p_site], "
         "ARRAY[p_db], ARRAY[p_job], ARRAY[p_grp], ARRAY[p_name], ARRAY[p_value], ARRAY[p_t], "
         "ARRAY[CAST(0 AS BIGINT)]) "
         "$telod$";
}

// telod_expire(cutoff, now, limit) removes up to limit records of one run
// whose last record arrived before cutoff and that no producer asked to
// keep past now, as SqliteStorage::expire does: returns the runs (0 or 1)
// and records removed, or NULL when no such run is left. The job's lock
// (as telod_note_batch takes it) keeps a replica's records from joining the
// run while it goes; a run that took a record meanwhile is left alone.
std::string expireFunction() {
  const std::string kSameRecord =
      "AND timestamp = c.t AND COALESCE(tarndatabasehost, '') = r.site AND "
      "COALESCE(tarndatabasename, '') = r.db AND paramname IS NOT DISTINCT FROM c.name AND "
      "paramgroup IS NOT DISTINCT FROM c.grp AND paramvalue IS NOT DISTINCT FROM c.value LIMIT 1);";
  return "CREATE OR REPLACE FUNCTION telod_expire(p_cutoff BIGINT, p_now BIGINT, p_limit INTEGER, "
         "OUT o_runs BIGINT, OUT o_records BIGINT) LANGUAGE plpgsql AS $telod$\n"
         "DECLARE r telod_run; c RECORD; v_job BIGINT;\n"
         "BEGIN\n"
         "  o_runs := NULL; o_records := NULL;\n"
         "  SELECT * INTO r FROM telod_run WHERE arrived < p_cutoff AND keep_until < p_now "
         "ORDER BY arrived, id LIMIT 1;\n"
         "  IF NOT FOUND THEN RETURN; END IF;\n"
         "  PERFORM pg_advisory_xact_lock(hashtext(r.site || chr(31) || r.db || chr(31) || "
         "r.job || chr(31) || r.ident));\n"
         "  SELECT * INTO r FROM telod_run WHERE id = r.id AND arrived < p_cutoff AND "
         "keep_until < p_now;\n"
         "  o_runs := 0; o_records := 0;\n"
         "  IF NOT FOUND THEN RETURN; END IF;\n"
         "  v_job := CASE WHEN r.job ~ '^-?[0-9]+$' THEN CAST(r.job AS BIGINT) END;\n"
         "  FOR c IN SELECT id, t, grp, name, value FROM telod_record WHERE run = r.id "
         "ORDER BY t, id LIMIT p_limit LOOP\n"
         // One job row per copy: rows alike in every column are one
         // multiset, so removing any one of them per copy leaves the others.
         // "=" where the job id is known, so that the index finds the row
         // (IS NOT DISTINCT FROM never uses one).
         "    IF v_job IS NOT NULL THEN\n"
         "      DELETE FROM tarnjobexoutmessage WHERE ctid = (SELECT ctid FROM tarnjobexoutmessage "
         "WHERE tarnjobid = v_job " + kSameRecord + "\n"
         "    ELSE\n"
         "      DELETE FROM tarnjobexoutmessage WHERE ctid = (SELECT ctid FROM tarnjobexoutmessage "
         "WHERE tarnjobid IS NULL " + kSameRecord + "\n"
         "    END IF;\n"
         "    DELETE FROM telod_record WHERE id = c.id;\n"
         "    o_records := o_records + 1;\n"
         "  END LOOP;\n"
         "  IF o_records < p_limit THEN\n"
         "    DELETE FROM telod_run WHERE id = r.id;\n"
         "    IF r.end_state <> '' THEN UPDATE telod_run_count SET n = n - 1 WHERE state = r.end_state; END IF;\n"
         "    o_runs := 1;\n"
         "  ELSE\n"
         "    UPDATE telod_run SET records = records - o_records WHERE id = r.id;\n"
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

void PostgresRuns::arrayValue(std::string& out, const std::string* value) {
  out += out.empty() ? '{' : ',';
  if (value == nullptr) {
    out += "NULL";
    return;
  }
  out += '"';
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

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
  // A telod_run made before retention gets its columns first: the indexes
  // below name them.
  PgResult old = exec(lease,
                      "SELECT 1 FROM information_schema.tables t WHERE t.table_schema = "
                      "current_schema() AND t.table_name = 'telod_run' AND NOT EXISTS (SELECT 1 "
                      "FROM information_schema.columns c WHERE c.table_schema = t.table_schema "
                      "AND c.table_name = 'telod_run' AND c.column_name = 'arrived')",
                      PGRES_TUPLES_OK);
  if (PQntuples(old.get()) != 0) exec(lease, JobRuns::retentionColumnsSql(), PGRES_COMMAND_OK);
  exec(lease, JobRuns::tablesSql(JobRuns::kPostgres), PGRES_COMMAND_OK);
  exec(lease, expireFunction(), PGRES_COMMAND_OK);
  exec(lease, putFunction(), PGRES_COMMAND_OK);
  exec(lease, noteFunction(), PGRES_COMMAND_OK);
  PgResult built = exec(lease, "SELECT 1 FROM telod_meta WHERE name = 'runs'", PGRES_TUPLES_OK);
  if (PQntuples(built.get()) != 0) return;
  PgResult jobs = exec(lease,
                       "SELECT 1 FROM information_schema.tables WHERE table_schema = "
                       "current_schema() AND table_name = 'tarnjobexoutmessage'",
                       PGRES_TUPLES_OK);
  if (PQntuples(jobs.get()) != 0) {
    // Every job's records in time-stamp order, a second's in the order
    // they were stored, noted in batches of 10,000.
    PgResult count = exec(
        lease,
        "DO $telod$ DECLARE r RECORD; a_site TEXT[] := '{}'; a_db TEXT[] := '{}'; "
        "a_job TEXT[] := '{}'; a_grp TEXT[] := '{}'; a_name TEXT[] := '{}'; "
        "a_value TEXT[] := '{}'; a_t BIGINT[] := '{}'; n INTEGER := 0; BEGIN "
        "FOR r IN SELECT * FROM tarnjobexoutmessage ORDER BY tarndatabasehost, tarndatabasename, "
        "tarnjobid, timestamp, ctid LOOP "
        "a_site := a_site || r.tarndatabasehost; a_db := a_db || r.tarndatabasename; "
        "a_job := a_job || CAST(r.tarnjobid AS TEXT); a_grp := a_grp || r.paramgroup; "
        "a_name := a_name || r.paramname; a_value := a_value || r.paramvalue; "
        "a_t := a_t || CAST(r.timestamp AS BIGINT); n := n + 1; "
        "IF n = 10000 THEN PERFORM telod_note_batch(array_fill(''::TEXT, ARRAY[n]), a_site, a_db, "
        "a_job, a_grp, a_name, a_value, a_t, array_fill(CAST(0 AS BIGINT), ARRAY[n])); a_site := '{}'; a_db := '{}'; a_job := '{}'; "
        "a_grp := '{}'; a_name := '{}'; a_value := '{}'; a_t := '{}'; n := 0; END IF; "
        "END LOOP; IF n > 0 THEN PERFORM telod_note_batch(array_fill(''::TEXT, ARRAY[n]), a_site, "
        "a_db, a_job, a_grp, a_name, a_value, a_t, array_fill(CAST(0 AS BIGINT), ARRAY[n])); END IF; END $telod$",
        PGRES_COMMAND_OK);
    // Built runs arrived, as far as anyone knows, at their last time stamp.
    exec(lease, "UPDATE telod_run SET arrived = last_t, keep_until = last_t", PGRES_COMMAND_OK);
    PgResult n = exec(lease, "SELECT count(*) FROM telod_record", PGRES_TUPLES_OK);
    say(log, std::string("job runs built from ") +
                 PQgetvalue(n.get(), 0, 0) + " records");
  }
  exec(lease, "INSERT INTO telod_meta (name, value) VALUES ('runs', '1')", PGRES_COMMAND_OK);
}

}  // namespace telod
