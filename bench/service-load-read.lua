-- wrk script for bench/service-load: list and read requests as the main window and the pads send
-- them, spread over the seeded memos; counts replies that are not a proper list or memo.
local id, pass, idkey = os.getenv("TUVO_ID"), os.getenv("TUVO_PASS"), os.getenv("TUVO_IDKEY")
local keys = {}
for k in string.gmatch(os.getenv("TUVO_KEYS") or "", "%d+") do
    keys[#keys + 1] = k
end

local threads = {}
function setup(thread)
    table.insert(threads, thread)
end

local n = 0
bad = 0

function request()
    n = n + 1
    if n % 2 == 0 then
        return wrk.format("GET", "/tuvo/module-list.php?ID=" .. id .. "&PASS=" .. pass .. "&IDKEY=" .. idkey)
    end
    local key = keys[(n % #keys) + 1]
    return wrk.format("GET", "/tuvo/module-read.php?MKEY=" .. key .. "&ID=" .. id .. "&IDKEY=" .. idkey ..
                      "&PASS=" .. pass)
end

function response(status, headers, body)
    if status ~= 200 or not (string.find(body, "==0058==forverlover==::", 1, true) or
                             string.find(body, "brenvash-20f-color[", 1, true)) then
        bad = bad + 1
    end
end

function done(summary, latency, requests)
    local badTotal = 0
    for _, t in ipairs(threads) do
        badTotal = badTotal + t:get("bad")
    end
    local e = summary.errors
    io.write(string.format("RESULT requests=%d duration_us=%d p50_us=%d p99_us=%d max_us=%d " ..
                           "errors=%d bad_replies=%d\n",
                           summary.requests, summary.duration, latency:percentile(50), latency:percentile(99),
                           latency.max, e.connect + e.read + e.write + e.status + e.timeout, badTotal))
end
