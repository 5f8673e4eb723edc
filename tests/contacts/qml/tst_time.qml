import QtQuick 2.12
import QtTest 1.12
import "qrc:/js/Time.js" as Time

// The relative times of the notification list.
TestCase {
    name: "Time"

    readonly property date now: new Date(2026, 2, 5, 12, 0, 0)

    function ago(seconds) {
        return new Date(now.getTime() - seconds * 1000)
    }

    function test_since_data() {
        return [
            { tag: "59 s", date: ago(59), text: "0 minutes ago" },
            { tag: "61 s", date: ago(61), text: "1 minutes ago" },
            { tag: "an hour", date: ago(3600), text: "1 hours ago" },
            { tag: "almost a day", date: ago(86399), text: "23 hours ago" },
            { tag: "a day", date: ago(86400), text: "04 Mar" },
            { tag: "a year", date: ago(365 * 86400), text: "05 Mar 2025" },
            { tag: "text date", date: new Date(2026, 2, 5, 11, 30, 0).toISOString(), text: "30 minutes ago" },
            // A clock ahead of ours, or a date that cannot be read, never shows a negative or NaN.
            { tag: "future", date: new Date(now.getTime() + 90000), text: "0 minutes ago" },
            { tag: "invalid text", date: "yesterday-ish", text: "" },
            { tag: "missing", date: undefined, text: "" },
            { tag: "null", date: null, text: "" }
        ]
    }

    function test_since(data) {
        compare(Time.since(data.date, now), data.text)
    }

    function test_sinceNow() {
        compare(Time.since(new Date()), "0 minutes ago")
    }
}
