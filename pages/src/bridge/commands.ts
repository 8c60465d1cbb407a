// The pages' entry to the native core: every command wrapper, the typed events and the records and
// enumerations they carry. All of it is generated from the native command table
// (./generated/bindings.ts, written by tools/bindings); this file only gives it its stable name.
export * from "./generated/bindings";
