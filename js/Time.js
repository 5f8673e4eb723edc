.pragma library

// Relative times for the notification list. Month names are English whatever the system's
// language, as the rest of the interface is.
var MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

function pad(number) {
    return number < 10 ? "0" + number : "" + number;
}

// "n minutes ago" under an hour, "n hours ago" under a day, then "dd MMM", and after a year
// "dd MMM yyyy", in local time. A date that cannot be read gives "" (never "NaN"); one ahead of
// this computer's clock counts as now (never "-1 minutes ago"). now is for tests.
function since(date, now) {
    if (date === undefined || date === null || date === "")
        return "";
    var then = date instanceof Date ? date : new Date(date);
    if (isNaN(then.getTime()))
        return "";
    var current = now === undefined ? new Date() : now;
    var seconds = Math.max(0, Math.floor((current.getTime() - then.getTime()) / 1000));
    var day = pad(then.getDate()) + " " + MONTHS[then.getMonth()];
    if (Math.floor(seconds / 31536000) >= 1)
        return day + " " + then.getFullYear();
    if (Math.floor(seconds / 86400) >= 1)
        return day;
    if (Math.floor(seconds / 3600) >= 1)
        return Math.floor(seconds / 3600) + " hours ago";
    return Math.floor(seconds / 60) + " minutes ago";
}
