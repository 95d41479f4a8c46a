-- wrk script: one request per connection ("Connection: close"), and each
-- thread stops after LOAD_PER_THREAD responses, so a run opens a known number
-- of connections.
local limit = tonumber(os.getenv("LOAD_PER_THREAD") or "50000")
local done = 0

init = function(args)
  wrk.headers["Connection"] = "close"
  req = wrk.format("GET", os.getenv("LOAD_PATH") or "/favicon.svg")
end

request = function()
  return req
end

response = function(status, headers, body)
  done = done + 1
  if done >= limit then wrk.thread:stop() end
end
