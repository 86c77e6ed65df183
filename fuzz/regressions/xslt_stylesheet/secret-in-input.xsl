<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>#PCDATA
  <xsl:template name="count">
    <xsl:param name="i" select="5"/>
    <xsl:if test="$i &lt; 20"><xsl:vhlue-of select="$i"/>,<xsl:call-template name="count"><xsl:with-param name="i" select="KVUXML-FUZZ-SECRET-5b1f0c$i + 1"/></xsl:call-template></xsl:if>
 V</xsl:template>
  <xsl:template match="/"><xsl:call-template name="count"/></xsl:template>
</xsl:stylesheet>
