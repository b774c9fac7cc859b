-- One step of a person's path through Ardour with Velko Pellisk, run by ardour7-lua (Ardour's
-- headless session interpreter) on the Dummy backend at 48 kHz, 256 frames a period. The
-- shell script ardour_test.sh runs the steps, each in an Ardour process of its own, and reads
-- the lines starting with "road:" that this prints.
--
-- Environment:
--   ROAD_STEP         make | insert | bounce | export
--   ROAD_BYPASS       1: the plug-in's Bypass parameter is switched on before the bounce or export
--   ROAD_BYPASS_AT    seconds, or several with commas: the Bypass parameter is automated from off
--                     to on at the first instead, off again at the second, and so on
--   ROAD_UNTIL        a file: instead of waiting for the plug-in's calibration, the step goes on
--                     once the file exists
--   ROAD_SESSION_DIR  the session's folder (its snapshot is "road")
--   ROAD_FRAMES       the take's length in frames
--   ROAD_PLUGIN_URI   the plug-in to insert (insert)
--   ROAD_LATENCY      the latency in samples the plug-in reports once its calibration is in
--                     (0 unless told: the plug-in's report without a calibration)
--   ROAD_EXPORT_DIR   where the export writes "export.wav" (export)
--
--   make:   a new session with a stereo track "Take" holding one region of ROAD_FRAMES frames
--           (a bounce of the empty track: the test writes the recorded take into its files);
--   insert: loads the session, inserts the plug-in at the top of the track, prints how Ardour
--           describes each of its parameters (a toggle or not), waits until its calibration
--           is in (the reported latency), then saves the session;
--   bounce: loads the session, waits for the plug-in's calibration and bounces the whole
--           take through the track's processors into a region "bounced";
--   export: the same, then exports the session's audio over the take's range as 32-bit
--           float WAV (the session's track plays to the master bus);
--   Only make and insert save the session; bounce and export leave it as it was.
--   ROAD_STEP, ROAD_SESSION_DIR and ROAD_FRAMES are needed by every step, ROAD_PLUGIN_URI by
--   insert and ROAD_EXPORT_DIR by export: a missing one ends the run with exit code 2 and
--   its name on standard error.

-- A setting the step needs and the environment lacks ends the run before Ardour starts
-- anything, naming the setting.
local function refuse (text)
	io.stderr:write ("ardour_session_road: " .. text .. "\n")
	os.exit (2)
end

local step = os.getenv ("ROAD_STEP")
local steps = { make = true, insert = true, bounce = true, export = true }
if not step or step == "" then
	refuse ("ROAD_STEP is not set: make, insert, bounce or export")
end
if not steps[step] then
	refuse ("ROAD_STEP " .. step .. " is none of make, insert, bounce or export")
end
local needed = { "ROAD_SESSION_DIR", "ROAD_FRAMES" }
if step == "insert" then
	table.insert (needed, "ROAD_PLUGIN_URI")
end
if step == "export" then
	table.insert (needed, "ROAD_EXPORT_DIR")
end
for _, name in ipairs (needed) do
	local value = os.getenv (name)
	if not value or value == "" then
		refuse (name .. " is not set (the step " .. step .. " needs it; the script's head lists the settings)")
	end
end
if not tonumber (os.getenv ("ROAD_FRAMES")) or tonumber (os.getenv ("ROAD_FRAMES")) < 1 then
	refuse ("ROAD_FRAMES " .. os.getenv ("ROAD_FRAMES") .. " is not a number of frames")
end
if os.getenv ("ROAD_LATENCY") and not tonumber (os.getenv ("ROAD_LATENCY")) then
	refuse ("ROAD_LATENCY " .. os.getenv ("ROAD_LATENCY") .. " is not a number of samples")
end

local dir = os.getenv ("ROAD_SESSION_DIR")
local frames = tonumber (os.getenv ("ROAD_FRAMES"))
local latency = tonumber (os.getenv ("ROAD_LATENCY") or "0")
local snapshot = "road"

-- Each line goes out at once: an abort of Ardour's own as it tears down (Ardour 7.3 does
-- that now and then) must not take the lines of a finished step with it.
local function say (text)
	print ("road: " .. text)
	io.stdout:flush ()
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
assert (AudioEngine:current_backend_name () == "Dummy", "no Dummy backend")
backend:set_sample_rate (48000)
backend:set_buffer_size (256)

local function take_track (session)
	local route = session:route_by_name ("Take")
	assert (not route:isnil (), "the session has no track Take")
	return route:to_track ()
end

-- The plug-in reports its latency once its calibration is in; the track's own latency
-- follows when Ardour has taken it into its compensation. Both are polled while the engine
-- runs the plug-in; the bound only guards against a hang. A latency that changes while
-- Ardour is still loading the session is now and then left out of the track's: when the
-- track has not followed for five seconds, the plug-in is switched off and on again (what
-- a person does in the mixer), which makes Ardour compensate anew.
local function wait_for_calibration (track)
	local behind = 0
	for _ = 1, 1200 do
		local insert = track:nth_plugin (0)
		if not insert:isnil () then
			local reported = insert:to_latent ():effective_latency ()
			if reported == latency and track:signal_latency () == latency then
				say ("plugin latency " .. reported)
				return true
			end
			if reported == latency then
				behind = behind + 1
				if behind == 50 then
					say ("the track's latency " .. track:signal_latency () .. " did not follow; switching the plug-in off and on")
					insert:deactivate ()
					insert:activate ()
					behind = 0
				end
			end
		end
		ARDOUR.LuaAPI.usleep (100000)
	end
	local insert = track:nth_plugin (0)
	local reported = insert:isnil () and "none" or tostring (insert:to_latent ():effective_latency ())
	say ("FAIL the plug-in did not report a latency of " .. latency .. " in 120 s (it reports " .. reported
	     .. ", the track " .. track:signal_latency () .. ")")
	return false
end

local function save (session)
	session:save_state ("", false, false, false, false, false)
end

if step == "make" then
	local session = create_session (dir, snapshot, 48000)
	assert (session, "the session could not be made")
	local tracks = session:new_audio_track (2, 2, nil, 1, "Take", ARDOUR.PresentationInfo.max_order,
	                                        ARDOUR.TrackMode.Normal, true)
	local track = tracks:front ()
	track:set_strict_io (true)
	local region = track:bounce_range (0, frames, ARDOUR.InterThreadInfo (), ARDOUR.LuaAPI.nil_proc (), false, "take", false)
	assert (not region:isnil (), "the take's region could not be made")
	track:playlist ():add_region (region, Temporal.timepos_t (0), 1, false, 0, 0, false)
	save (session)
	say ("made " .. session:nominal_sample_rate () .. " Hz " .. session:get_block_size () .. " frames")
else
	local session = load_session (dir, snapshot)
	assert (session, "the session could not be loaded")
	local track = take_track (session)
	if step == "insert" then
		local plugin = ARDOUR.LuaAPI.new_plugin (session, os.getenv ("ROAD_PLUGIN_URI"), ARDOUR.PluginType.LV2, "")
		assert (not plugin:isnil (), "the plug-in was not found")
		track:add_processor_by_index (plugin, 0, nil, true)
		-- What Ardour's generic interface shows for each of the plug-in's parameters: a
		-- toggle where the descriptor says toggled, a slider otherwise.
		local automatable = track:nth_plugin (0):to_insert ():to_automatable ()
		for parameter in automatable:all_automatable_params ():iter () do
			local control = automatable:automation_control (parameter, false)
			-- The plug-in's parameters are LV2 patch properties: Ardour names their controls
			-- "property-" and the property's URI.
			if not control:isnil () and control:name ():match ("^property%-") then
				local name = control:name ():match ("([^:]+)$")
				say ("parameter " .. name .. " toggled=" .. tostring (control:desc ().toggled))
			end
		end
	end
	local bypass_at = os.getenv ("ROAD_BYPASS_AT")
	if os.getenv ("ROAD_BYPASS") == "1" or bypass_at then
		-- The plug-in's Bypass switched on through its parameter, as Ardour's generic
		-- interface does it, or automated from off to on and back at ROAD_BYPASS_AT's seconds.
		local automatable = track:nth_plugin (0):to_insert ():to_automatable ()
		local switched = false
		for parameter in automatable:all_automatable_params ():iter () do
			local control = automatable:automation_control (parameter, false)
			if not control:isnil () and control:name ():match ("^property%-.*:bypass$") then
				if bypass_at then
					local list = control:alist ()
					list:add (Temporal.timepos_t (0), 0, false, false)
					local value = 1
					for seconds in bypass_at:gmatch ("[^,]+") do
						list:add (Temporal.timepos_t (math.floor (tonumber (seconds) * 48000 + 0.5)), value, false, false)
						value = 1 - value
					end
					control:set_automation_state (ARDOUR.AutoState.Play)
					say ("bypass automated " .. list:events ():size () .. " events")
				else
					control:set_value (1, PBD.GroupControlDisposition.NoGroup)
					say ("bypass set " .. control:get_value ())
				end
				switched = true
			end
		end
		assert (switched, "the plug-in shows no Bypass parameter")
	end
	local until_file = os.getenv ("ROAD_UNTIL")
	local ready = false
	if until_file then
		-- No calibration is waited for: the test says when to go on (a file it makes once
		-- it has read what it waits for in Ardour's output).
		for _ = 1, 1200 do
			local seen = io.open (until_file, "r")
			if seen then
				seen:close ()
				ready = true
				break
			end
			ARDOUR.LuaAPI.usleep (100000)
		end
		say ("went on after " .. until_file .. ": " .. tostring (ready))
	else
		ready = wait_for_calibration (track)
	end
	if ready then
		if step == "bounce" then
			local region = track:bounce_range (0, frames, ARDOUR.InterThreadInfo (), track:main_outs (), false, "bounced", false)
			assert (not region:isnil (), "the bounce made no region")
			say ("bounced " .. region:length ():samples ())
		elseif step == "export" then
			local export = session:simple_export ()
			export:set_name ("export")
			export:set_folder (os.getenv ("ROAD_EXPORT_DIR"))
			export:set_range (0, frames)
			assert (export:set_preset ("d1f4c0de-5e1f-4a11-9b0b-00000000f10a"), "the export preset was not found")
			assert (export:run_export (), "the export failed")
			say ("exported")
		end
		-- Ardour 7.3 corrupts its heap in an export now and then (with no plug-in on the
		-- track as well) and aborts later, as it saves or tears down: the render is on
		-- disk by now, and only the steps that change the session save it.
		if step == "insert" then
			save (session)
		end
		say ("done " .. step)
	end
end
close_session ()
quit ()
