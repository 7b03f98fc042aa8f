// What the program sends on the user's line, at its worst, per line speed: the
// one copy of the table that the first-run dialog shows, teqo_ledrix --help
// prints (the build copies the text between the two backticks into the
// program) and the README carries word for word (a unit test compares them).
// A new benchmark result is one edit here, then scripts/sync_senders_table.py
// copies the table into the README.
// The text is a Markdown table with aligned columns, so it reads the same in a
// terminal; it holds no backtick and no dollar sign.
export const SENDERS_TABLE = `| What it sends          | When, at most                      | 2/0.5    | 50/10    | 300/50  | 500/500 | 1000/1000 |
|------------------------|------------------------------------|----------|----------|---------|---------|-----------|
| Start-up               | each start                         | 0.09 MB+ | 0.45 MB+ | 1.8 MB+ | 1.3 MB+ | 1.3 MB+   |
| Upload burst           | each press of its button           | 0.09 MB  | 1.3 MB   | 6.3 MB  | 42 MB   | 42 MB     |
| Download burst         | each press of its button           | 0.66 MB  | 4.0 MB   | 4.0 MB  | 4.0 MB  | 4.0 MB    |
| Automatic bursts       | 12 upload, 6 download a day        | 5.0 MB   | 40 MB    | 100 MB  | 530 MB  | 530 MB    |
| Download ladder sweep  | once in 30 days, after a start     | 0.66 MB  | 3.0 MB   | 3.0 MB  | 3.0 MB  | 3.0 MB    |
| Background calibration | once in 30 days; 6 tries a day     | 1.4 MB   | 16 MB    | 69 MB   | 610 MB  | 1020 MB   |
| Radio knee (Wi-Fi)     | once in 30 days; retried in 15 min | 50 MB    | 50 MB    | 50 MB   | 50 MB   | 50 MB     |
| Deep calibration       | only when you click it             | 5.1 MB   | 13 MB    | 32 MB   | 210 MB  | 315 MB    |
| Usage data             | only if you allow it: once a month | 16.8 MB  | 16.8 MB  | 16.8 MB | 16.8 MB | 16.8 MB   |
| Pings and small probes | an hour                            | 1.0 MB+  | 0.7 MB+  | 0.4 MB+ | 1.3 MB+ | 1.3 MB+   |

Lines in Mbit/s (download/upload). MB: megabytes across your line, sent and
received together. Each figure is the program's own cap on that line, except
those marked +, the largest reading in the line lab (2026-12-16), where the
cap is not a fixed size: a start-up keeps to a budget of one second of your
uplink (a restart a tenth of that), plus the answers; the pings follow a
fixed schedule. An upload burst sends at most one second of the uplink rate the
program knows, and never more than 42 MB (the most it may send before it
knows any rate). The calibrations' caps are for the lab routers' queues: a
deeper queue costs more, never more than 315 MB a run. Background calibration
measures two things about your upload, each once in 30 days; a try that gets
no result doubles the wait for the next (30 minutes, then an hour), and after
3 in a row that one stops on that network until you click Deep Calibration or
the program starts again: at most 6 tries a day on one network (6 more after
a start of the program), and its figures are those 6. Automatic bursts come
after 2 hours (upload) or 4 hours (download) of a quiet line with no new
measurement (Setup sets the hours); one that gives no value doubles the wait
for the next, and after 3 in a row that direction stops on that network until
a value comes, you clear the history or the program starts again. Echo bursts
to your router and its UPnP queries stay on your home network. Automatic
bursts, background calibration and the radio knee never run on a connection
marked as metered (unless Setup allows large measurements there); a radio knee
that finds nothing stops after 250 MB on one network. teqo_ledrix --no-probes
sends nothing of its own.
`;
