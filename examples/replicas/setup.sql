-- Run once as the database superuser. The password is set separately, so
-- that it is not kept in this file:  \password telod
CREATE ROLE telod LOGIN;
CREATE DATABASE telo OWNER telod ENCODING 'UTF8';
