' Sonvar.SonvarizerX from VBScript (cscript //nologo Profile.vbs PROFILE): properties both ways,
' member names in any case, LoadProfile, Reset, and a failure seen through Err.
Option Explicit
Dim voice
Set voice = CreateObject("Sonvar.SonvarizerX")
WScript.Echo "defaults " & voice.SamplesPerSecond & " " & voice.SamplesPerBlock
voice.SamplesPerSecond = 16000
voice.samplesperblock = 256
WScript.Echo "set " & voice.SAMPLESPERSECOND & " " & voice.SamplesPerBlock
voice.LoadProfile WScript.Arguments(0)
voice.Reset
WScript.Echo "after LoadProfile and Reset " & voice.SamplesPerSecond & " " & voice.SamplesPerBlock

On Error Resume Next
voice.SamplesPerSecond = 0
WScript.Echo "error " & Hex(Err.Number) & " | " & Err.Source & " | " & Err.Description
On Error GoTo 0
