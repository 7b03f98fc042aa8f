// What the program sends on the user's line, at its worst, per line speed: the
// one copy of the table that the first-run dialog shows, teqo_ledrix --help
// prints (the build copies the text between the two backticks into the
// program) and the README carries word for word (a unit test compares them).
// A new benchmark result is one edit here, then scripts/sync_senders_table.py
// copies the table into the README.
// The text is a Markdown table with aligned columns, so it reads the same in a
// terminal; it holds no backtick and no dollar sign.
export const SENDERS_TABLE = `| What it sends          | When, at most                      | 2/0.5   | 50/10   | 300/50  | 500/500 | 1000/1000 |
|------------------------|------------------------------------|---------|---------|---------|---------|-----------|
| Start-up               | each start                         | 0.09 MB | 0.45 MB | 1.8 MB  | 1.3 MB  | 1.3 MB    |
| Upload burst           | each press of its button           | 0.03 MB | 0.52 MB | 1.4 MB  | 23 MB   | 50 MB*    |
| Download burst         | each press of its button           | 0.21 MB | 2.2 MB  | 1.7 MB  | 3.5 MB* | 3.5 MB*   |
| Automatic bursts       | a day, on a line quiet for hours   | 1.6 MB  | 19 MB   | 27 MB   | 300 MB* | 620 MB*   |
| Download ladder sweep  | once in 30 days, after a start     | 0.22 MB | 1.5 MB  | 3.0 MB* | 3.0 MB* | 3.0 MB*   |
| Background calibration | once in 30 days; retried in 15 min | 0.5 MB* | 5.2 MB* | 23 MB*  | 200 MB* | 315 MB*   |
| Radio knee (Wi-Fi)     | once in 30 days; retried in 15 min | 50 MB*  | 50 MB*  | 50 MB*  | 50 MB*  | 50 MB*    |
| Deep calibration       | only when you click it             | 5.1 MB* | 13 MB*  | 32 MB*  | 210 MB* | 315 MB*   |
| Usage data             | only if you allow it: once a month | 16.8 MB | 16.8 MB | 16.8 MB | 16.8 MB | 16.8 MB   |
| Pings and small probes | an hour                            | 1.0 MB  | 0.7 MB  | 0.4 MB  | 1.3 MB  | 1.3 MB*   |

Lines in Mbit/s (download/upload). MB: megabytes across your line, sent and
received together, measured in the line lab on 2026-12-16; * marks the
program's own cap where no lab run has that line or step (the calibrations
with the lab routers' queues: a deeper queue costs more, never more than
315 MB a run). Echo bursts to your router
and its UPnP queries stay on your home network. Automatic bursts, background
calibration and the radio knee never run on a connection marked as metered
(unless Setup allows large measurements there); a radio knee that finds
nothing stops after 250 MB on one network. teqo_ledrix --no-probes sends
nothing of its own.
`;
