/* The real-time sections of the APO (platform/realtime.h), added to the linker's own script.
   The source marks its functions and records; what the compiler makes for the class on its own is
   placed here by name: the thunk through which IAudioProcessingObjectRT reaches APOProcess, and the
   virtual tables of the class and of the wrappers that the class factory creates. */
SECTIONS
{
  .rtcode BLOCK(__section_alignment__) :
  {
    *(.rtcode)
    *(.text$_ZThn*_N13CTovanQEL2APO10APOProcessE*)
  }
}
INSERT AFTER .text;

SECTIONS
{
  .rtconst BLOCK(__section_alignment__) :
  {
    *(.rtconst)
    *(SORT(.rtconst$*))
    *(.rdata$_ZTV13CTovanQEL2APO)
    *(.rdata$_ZTVN3ATL10CComObjectI13CTovanQEL2APOEE)
    *(.rdata$_ZTVN3ATL19CComContainedObjectI13CTovanQEL2APOEE)
    *(.rdata$_ZTVN3ATL13CComAggObjectI13CTovanQEL2APOEE)
  }
  .rtdata BLOCK(__section_alignment__) :
  {
    *(.rtdata)
  }
}
INSERT AFTER .rdata;
