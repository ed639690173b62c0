velmora_bench(live_cache DEPS velmora_glue)
