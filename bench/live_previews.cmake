velmora_bench(live_previews DEPS velmora_glue)
