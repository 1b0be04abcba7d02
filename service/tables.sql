-- The tables producers may publish into. telod runs this file when it opens
-- its database; only the tables defined here can be declared or inserted
-- into, and their names and columns are taken from here, never from a
-- request. Every statement must be safe to run again on an existing
-- database (IF NOT EXISTS), and written so that SQLite and PostgreSQL both
-- accept it (telod stores in either). Unquoted names are folded to lower
-- case by PostgreSQL; producers still use the spelling given here.

-- One life-cycle record of a monitored batch job, in the column order of the
-- job monitor's INSERT statements: the site's monitoring database host, the
-- producing database's name and the job id (the three columns a producer
-- fixes in its declaration predicate), then the record's group, name and
-- value, and the time (seconds since the epoch) at which it was made.
CREATE TABLE IF NOT EXISTS tarnJobExOutMessage (
  tarnDatabaseHost TEXT,
  tarnDatabaseName TEXT,
  tarnJobId        BIGINT,
  paramGroup       TEXT,
  paramName        TEXT,
  paramValue       TEXT,
  timeStamp        BIGINT
);
