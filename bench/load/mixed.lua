-- wrk script: GET /api/miners, the UI page and one hashed asset in turn on
-- every connection. The asset's path comes from LOAD_ASSET.
local paths = { "/api/miners", "/", os.getenv("LOAD_ASSET") or "/favicon.svg" }
local requests = {}
local n = 0

init = function(args)
  for i, p in ipairs(paths) do requests[i] = wrk.format("GET", p) end
end

request = function()
  n = n + 1
  return requests[(n % #requests) + 1]
end

-- The first few refusals of each thread are shown, so a run's non-2xx
-- answers can be told apart.
local shown = 0
response = function(status, headers, body)
  if status >= 400 and shown < 3 then
    shown = shown + 1
    io.stderr:write(string.format("wrk: status %d: %s\n", status, (body or ""):sub(1, 200)))
  end
end
