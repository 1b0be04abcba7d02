# Site set-up script: $ZAM_LOCATION/etc/profile.d/zam-telo-env.sh
#
# The producer client library sources this with bash on the first lookup of
# its variables when TELO_PROPS is not already set, and copies TELO_PROPS,
# GRID_PROXY_FILE, http_proxy and TRUSTFILE into the process (never over a
# value the process already has). Keep it quiet and quick: it runs once per
# process that uses the library. What it prints to standard error is shown.

# Where telo.props lies.
TELO_PROPS=/etc/zam/telo

# HTTPS credentials: the client authentication file, or a grid proxy.
TRUSTFILE=/etc/zam/telo/trustfile.props
# GRID_PROXY_FILE=/tmp/x509up_u$(id -u)

# A web proxy for http:// servlets, if the site needs one.
# http_proxy=http://webcache.example.org:3128/
